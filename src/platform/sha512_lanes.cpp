// The lanes and the choice of kernel. The kernels themselves are in files of
// their own, compiled for their instruction sets; this file is compiled for
// any x86-64 processor.
#include "platform/sha512_lanes.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "platform/sha512.h"
#include "platform/sha512_kernels.h"

namespace platform {

namespace {

bool runs_avx512() { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"); }
bool runs_avx2() { return __builtin_cpu_supports("avx2"); }

constexpr std::uint64_t initial_values[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                             0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                             0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// What an idle lane reads while the others compress: any block will do.
alignas(64) constexpr unsigned char idle_block[sha512_block_size] = {};

}  // namespace

// AVX-512 compresses 8 lanes at about four times OpenSSL's rate on one core
// (3.8 to 4.3 on a Xeon): one lane alone goes faster with OpenSSL, two about
// as fast. AVX2 compresses 4 at about 1.4 times (on a Xeon and on an EPYC):
// two go faster with OpenSSL.
const std::vector<Sha512_kernel>& sha512_vector_kernels() {
  static const std::vector<Sha512_kernel> kernels{{"AVX-512", 8, 2, 4.0, runs_avx512, sha512_avx512_compress},
                                                  {"AVX2", 4, 3, 1.4, runs_avx2, sha512_avx2_compress}};
  return kernels;
}

const Sha512_kernel* sha512_widest_kernel() {
  for (const Sha512_kernel& kernel : sha512_vector_kernels()) {
    if (kernel.runs_here()) return &kernel;
  }
  return nullptr;
}

std::string sha512_lanes_name() {
  const Sha512_kernel* const kernel = sha512_widest_kernel();
  if (kernel == nullptr) return "none";
  return std::string(kernel->name) + ", " + std::to_string(kernel->lanes) + " lanes";
}

Sha512_lanes::Sha512_lanes(const Sha512_kernel& kernel) : kernel_(kernel) {}

void Sha512_lanes::start(std::size_t lane) {
  for (int i = 0; i < 8; ++i) state_.words[i][lane] = initial_values[i];
  Lane& it = lanes_[lane];
  it.phase = Phase::wants_bytes;
  it.length = 0;
  it.last = false;
  it.end_blocks = 0;
  it.blocks_left = 0;
}

void Sha512_lanes::add(std::size_t lane, const unsigned char* bytes, std::size_t count, bool last) {
  Lane& it = lanes_[lane];
  const std::size_t whole = count / sha512_block_size;
  it.length += count;
  it.next = bytes;
  it.blocks_left = whole;
  it.last = last;
  it.phase = Phase::has_bytes;
  if (last) {
    // The bytes past the last whole block, a one bit, zeros, and the length
    // in bits as 128 bits, in one block or two.
    const std::size_t rest = count % sha512_block_size;
    it.end_blocks = rest + 1 + 16 <= sha512_block_size ? 1 : 2;
    const std::size_t end_size = it.end_blocks * sha512_block_size;
    std::memset(it.end, 0, end_size);
    if (rest > 0) std::memcpy(it.end, bytes + whole * sha512_block_size, rest);
    it.end[rest] = 0x80;
    const std::uint64_t high_bits = it.length >> 61;
    const std::uint64_t low_bits = it.length << 3;
    for (int i = 0; i < 8; ++i) {
      it.end[end_size - 16 + i] = static_cast<unsigned char>(high_bits >> (56 - 8 * i));
      it.end[end_size - 8 + i] = static_cast<unsigned char>(low_bits >> (56 - 8 * i));
    }
  }
  if (whole == 0) settle(it);
}

void Sha512_lanes::settle(Lane& lane) {
  if (!lane.last) {
    lane.phase = Phase::wants_bytes;
  } else if (lane.end_blocks > 0) {
    lane.next = lane.end;
    lane.blocks_left = lane.end_blocks;
    lane.end_blocks = 0;
  } else {
    lane.phase = Phase::finished;
  }
}

void Sha512_lanes::run() {
  for (;;) {
    std::size_t least = std::numeric_limits<std::size_t>::max();
    for (std::size_t l = 0; l < count(); ++l) {
      const Lane& lane = lanes_[l];
      if (lane.phase == Phase::wants_bytes || lane.phase == Phase::finished) return;
      if (lane.phase == Phase::has_bytes) least = std::min(least, lane.blocks_left);
    }
    if (least == std::numeric_limits<std::size_t>::max()) return;
    compress(least);
    for (std::size_t l = 0; l < count(); ++l) {
      Lane& lane = lanes_[l];
      if (lane.phase != Phase::has_bytes) continue;
      lane.next += least * sha512_block_size;
      lane.blocks_left -= least;
      if (lane.blocks_left == 0) settle(lane);
    }
  }
}

void Sha512_lanes::compress(std::size_t blocks) {
  const unsigned char* data[sha512_max_lanes];
  unsigned moving = 0;
  for (std::size_t l = 0; l < count(); ++l) {
    const bool has_bytes = lanes_[l].phase == Phase::has_bytes;
    data[l] = has_bytes ? lanes_[l].next : idle_block;
    if (has_bytes) moving |= 1u << l;
  }
  if (static_cast<std::size_t>(std::popcount(moving)) < kernel_.fewest_lanes &&
      compress_each_alone(data, moving, blocks)) {
    return;
  }
  kernel_.compress(state_, data, moving, blocks);
}

bool Sha512_lanes::compress_each_alone(const unsigned char* const* data, unsigned moving, std::size_t blocks) {
  for (std::size_t l = 0; l < count(); ++l) {
    if ((moving >> l & 1) == 0) continue;
    std::uint64_t alone[8];
    for (int i = 0; i < 8; ++i) alone[i] = state_.words[i][l];
    if (!sha512_compress_alone(alone, data[l], blocks)) return false;
    for (int i = 0; i < 8; ++i) state_.words[i][l] = alone[i];
  }
  return true;
}

Sha512_lanes::Digest Sha512_lanes::take_digest(std::size_t lane) {
  Digest digest;
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 8; ++b) digest[8 * i + b] = static_cast<unsigned char>(state_.words[i][lane] >> (56 - 8 * b));
  }
  lanes_[lane].phase = Phase::idle;
  return digest;
}

void Sha512_lanes::drop(std::size_t lane) { lanes_[lane].phase = Phase::idle; }

}  // namespace platform
