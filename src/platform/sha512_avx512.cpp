// The 8-lane kernel: AVX-512 (F and BW), compiled for it alone and run only
// where the processor has it. Rotates issue on one port, so the rotate by 8
// is a byte shuffle, which issues on the other; three-way functions are one
// vpternlogq each.
// GCC 12 takes the intrinsics' deliberately undefined vectors for
// uninitialised ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "platform/sha512_kernels.h"
#include "platform/sha512_lanes_rounds.h"

namespace platform {

namespace {

struct Avx512_ops {
  using V = __m512i;
  static constexpr std::size_t lanes = 8;

  static V load(const std::uint64_t* words) { return _mm512_loadu_si512(words); }
  static void store(std::uint64_t* words, V v) { _mm512_storeu_si512(words, v); }
  static V add(V a, V b) { return _mm512_add_epi64(a, b); }
  static V broadcast(std::uint64_t k) { return _mm512_set1_epi64(static_cast<long long>(k)); }
  static V xor3(V a, V b, V c) { return _mm512_ternarylogic_epi64(a, b, c, 0x96); }
  // e ? f : g
  static V choose(V e, V f, V g) { return _mm512_ternarylogic_epi64(e, f, g, 0xCA); }
  static V majority(V a, V b, V c) { return _mm512_ternarylogic_epi64(a, b, c, 0xE8); }
  template <int n>
  static V rotr(V x) {
    return _mm512_ror_epi64(x, n);
  }
  template <int n>
  static V shr(V x) {
    return _mm512_srli_epi64(x, n);
  }
  static V rotr8(V x) {
    const V bytes = _mm512_broadcast_i32x4(_mm_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
    return _mm512_shuffle_epi8(x, bytes);
  }

  // Words `first` to `first` + 7 of each lane's block, one vector a word,
  // in the byte order of the arithmetic.
  static void load_eight_words(const unsigned char* const* at, std::size_t first, V* w) {
    V row[8];
    for (int l = 0; l < 8; ++l) row[l] = _mm512_loadu_si512(at[l] + first * 8);
    V pair[8];
    for (int l = 0; l < 8; l += 2) {
      pair[l] = _mm512_unpacklo_epi64(row[l], row[l + 1]);
      pair[l + 1] = _mm512_unpackhi_epi64(row[l], row[l + 1]);
    }
    const V low = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
    const V high = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
    V quad[8];
    for (int half = 0; half < 8; half += 4) {
      quad[half + 0] = _mm512_permutex2var_epi64(pair[half + 0], low, pair[half + 2]);
      quad[half + 1] = _mm512_permutex2var_epi64(pair[half + 1], low, pair[half + 3]);
      quad[half + 2] = _mm512_permutex2var_epi64(pair[half + 0], high, pair[half + 2]);
      quad[half + 3] = _mm512_permutex2var_epi64(pair[half + 1], high, pair[half + 3]);
    }
    const V swap = _mm512_broadcast_i32x4(_mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8));
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm512_shuffle_epi8(_mm512_shuffle_i64x2(quad[i], quad[4 + i], 0x44), swap);
      w[i + 4] = _mm512_shuffle_epi8(_mm512_shuffle_i64x2(quad[i], quad[4 + i], 0xEE), swap);
    }
  }
  static void load_message(const unsigned char* const* at, V* w) {
    load_eight_words(at, 0, w);
    load_eight_words(at, 8, w + 8);
  }
};

}  // namespace

void sha512_avx512_compress(Sha512_lane_words& state, const unsigned char* const* data, unsigned moving,
                            std::size_t blocks) {
  lanes::compress_lanes<Avx512_ops>(state, data, moving, blocks);
}

}  // namespace platform
