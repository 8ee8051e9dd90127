// The 4-lane kernel: AVX2, compiled for it alone and run only where the
// processor has it. AVX2 has no 64-bit rotate: two shifts and an or, but a
// byte shuffle for the rotate by 8.
#include <immintrin.h>

#include "platform/sha512_kernels.h"
#include "platform/sha512_lanes_rounds.h"

namespace platform {

namespace {

// Supplies the four-lane operations from which compress_lanes builds the SHA-512 rounds, element l
// of each vector belonging to lane l. For each block, load_message gathers the same word of four
// messages into one vector, and the rounds combine such vectors without mixing lanes. No state is
// kept between calls.
struct Avx2_ops {
  using V = __m256i;
  static constexpr std::size_t lanes = 4;

  static V load(const std::uint64_t* words) { return _mm256_loadu_si256(reinterpret_cast<const V*>(words)); }
  static void store(std::uint64_t* words, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(words), v); }
  static V add(V a, V b) { return _mm256_add_epi64(a, b); }
  static V broadcast(std::uint64_t k) { return _mm256_set1_epi64x(static_cast<long long>(k)); }
  static V xor3(V a, V b, V c) { return _mm256_xor_si256(_mm256_xor_si256(a, b), c); }
  // Where a bit of e is set the two g terms cancel and leave f; elsewhere g stays.
  static V choose(V e, V f, V g) { return _mm256_xor_si256(g, _mm256_and_si256(e, _mm256_xor_si256(f, g))); }
  static V majority(V a, V b, V c) {
    return _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
  }
  template <int n>
  static V rotr(V x) {
    return _mm256_or_si256(_mm256_srli_epi64(x, n), _mm256_slli_epi64(x, 64 - n));
  }
  template <int n>
  static V shr(V x) {
    return _mm256_srli_epi64(x, n);
  }
  static V rotr8(V x) {
    // Lanes are little-endian in the register, so result byte 0 takes byte 1 and byte 7 takes byte
    // 0.
    const V bytes = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4, 5, 6, 7, 0, 9,
                                     10, 11, 12, 13, 14, 15, 8);
    return _mm256_shuffle_epi8(x, bytes);
  }

  static void load_message(const unsigned char* const* at, V* w) {
    const V swap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15,
                                    14, 13, 12, 11, 10, 9, 8);
    for (int first = 0; first < 16; first += 4) {
      V row[4];
      for (int l = 0; l < 4; ++l) row[l] = _mm256_loadu_si256(reinterpret_cast<const V*>(at[l] + first * 8));
      // Unpacking stays within 128-bit halves: t0 gets words first and first + 2 of lanes 0 and 1.
      const V t0 = _mm256_unpacklo_epi64(row[0], row[1]);
      const V t1 = _mm256_unpackhi_epi64(row[0], row[1]);
      const V t2 = _mm256_unpacklo_epi64(row[2], row[3]);
      const V t3 = _mm256_unpackhi_epi64(row[2], row[3]);
      // 0x20 joins low halves, giving word first of lanes 0 to 3; 0x31 joins high halves, giving
      // first + 2. The swap is needed because message words are big-endian.
      w[first + 0] = _mm256_shuffle_epi8(_mm256_permute2x128_si256(t0, t2, 0x20), swap);
      w[first + 1] = _mm256_shuffle_epi8(_mm256_permute2x128_si256(t1, t3, 0x20), swap);
      w[first + 2] = _mm256_shuffle_epi8(_mm256_permute2x128_si256(t0, t2, 0x31), swap);
      w[first + 3] = _mm256_shuffle_epi8(_mm256_permute2x128_si256(t1, t3, 0x31), swap);
    }
  }
};

}  // namespace

void sha512_avx2_compress(Sha512_lane_words& state, const unsigned char* const* data, unsigned moving,
                          std::size_t blocks) {
  // Loads and stores only the first four of the eight columns in state.
  lanes::compress_lanes<Avx2_ops>(state, data, moving, blocks);
}

}  // namespace platform
