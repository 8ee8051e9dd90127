// The SHA-512 compression of several lanes at once, written once over a
// vector type: each kernel's file gives the operations of its instruction
// set (`Ops`) and instantiates compress_lanes with them, compiled for that
// set. Everything here is a template or constant data, so that no function
// compiled for one set is shared with code that runs without it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sha512_lanes.h"

namespace platform::lanes {

inline constexpr std::uint64_t round_constants[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// One round on values a..h of every lane, with the message word `w`: the
// caller names the values in turn, so that nothing moves between rounds.
template <class Ops>
[[gnu::always_inline]] inline void round(const typename Ops::V& a, const typename Ops::V& b, const typename Ops::V& c,
                                         typename Ops::V& d, const typename Ops::V& e, const typename Ops::V& f,
                                         const typename Ops::V& g, typename Ops::V& h, const typename Ops::V& w,
                                         std::uint64_t k) {
  using V = typename Ops::V;
  const V big_sigma1 = Ops::xor3(Ops::template rotr<14>(e), Ops::template rotr<18>(e), Ops::template rotr<41>(e));
  const V t1 = Ops::add(Ops::add(h, big_sigma1), Ops::add(Ops::choose(e, f, g), Ops::add(w, Ops::broadcast(k))));
  const V big_sigma0 = Ops::xor3(Ops::template rotr<28>(a), Ops::template rotr<34>(a), Ops::template rotr<39>(a));
  d = Ops::add(d, t1);
  h = Ops::add(t1, Ops::add(big_sigma0, Ops::majority(a, b, c)));
}

// Message word t (t >= 16) in place of word t - 16 of the ring `w`.
template <class Ops>
[[gnu::always_inline]] inline void schedule(typename Ops::V* w, int t) {
  using V = typename Ops::V;
  const V& w2 = w[(t - 2) & 15];
  const V& w15 = w[(t - 15) & 15];
  const V sigma1 = Ops::xor3(Ops::template rotr<19>(w2), Ops::template rotr<61>(w2), Ops::template shr<6>(w2));
  const V sigma0 = Ops::xor3(Ops::template rotr<1>(w15), Ops::rotr8(w15), Ops::template shr<7>(w15));
  w[t & 15] = Ops::add(Ops::add(w[t & 15], sigma1), Ops::add(w[(t - 7) & 15], sigma0));
}

// Eight rounds from round `t`, the values named one place on each round.
template <class Ops>
[[gnu::always_inline]] inline void eight_rounds(typename Ops::V* s, typename Ops::V* w, int t) {
  if (t >= 16) {
    for (int i = 0; i < 8; ++i) schedule<Ops>(w, t + i);
  }
  round<Ops>(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], w[(t + 0) & 15], round_constants[t + 0]);
  round<Ops>(s[7], s[0], s[1], s[2], s[3], s[4], s[5], s[6], w[(t + 1) & 15], round_constants[t + 1]);
  round<Ops>(s[6], s[7], s[0], s[1], s[2], s[3], s[4], s[5], w[(t + 2) & 15], round_constants[t + 2]);
  round<Ops>(s[5], s[6], s[7], s[0], s[1], s[2], s[3], s[4], w[(t + 3) & 15], round_constants[t + 3]);
  round<Ops>(s[4], s[5], s[6], s[7], s[0], s[1], s[2], s[3], w[(t + 4) & 15], round_constants[t + 4]);
  round<Ops>(s[3], s[4], s[5], s[6], s[7], s[0], s[1], s[2], w[(t + 5) & 15], round_constants[t + 5]);
  round<Ops>(s[2], s[3], s[4], s[5], s[6], s[7], s[0], s[1], w[(t + 6) & 15], round_constants[t + 6]);
  round<Ops>(s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[0], w[(t + 7) & 15], round_constants[t + 7]);
}

// Whole files are read ahead of the rounds by this much in each lane: the
// hardware prefetcher follows too few streams at once.
inline constexpr std::size_t prefetch_distance = 512;

template <class Ops>
void compress_lanes(Sha512_lane_words& state, const unsigned char* const* data, unsigned moving, std::size_t blocks) {
  using V = typename Ops::V;
  const unsigned char* at[Ops::lanes];
  std::size_t step[Ops::lanes];
  for (std::size_t l = 0; l < Ops::lanes; ++l) {
    at[l] = data[l];
    step[l] = (moving >> l & 1) != 0 ? sha512_block_size : 0;
  }
  V s[8];
  for (int i = 0; i < 8; ++i) s[i] = Ops::load(state.words[i]);
  for (std::size_t block = 0; block < blocks; ++block) {
    V w[16];
    Ops::load_message(at, w);
    for (std::size_t l = 0; l < Ops::lanes; ++l) {
      __builtin_prefetch(at[l] + prefetch_distance);
      __builtin_prefetch(at[l] + prefetch_distance + 64);
      at[l] += step[l];
    }
    V t[8];
    for (int i = 0; i < 8; ++i) t[i] = s[i];
#pragma GCC unroll 10
    for (int r = 0; r < 80; r += 8) eight_rounds<Ops>(t, w, r);
    for (int i = 0; i < 8; ++i) s[i] = Ops::add(s[i], t[i]);
  }
  for (int i = 0; i < 8; ++i) Ops::store(state.words[i], s[i]);
}

}  // namespace platform::lanes
