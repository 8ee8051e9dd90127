// The vector kernels, each defined in a file of its own compiled for its
// instruction set: call one only where the processor runs that set.
#pragma once

#include <cstddef>

#include "platform/sha512_lanes.h"

namespace platform {

void sha512_avx512_compress(Sha512_lane_words& state, const unsigned char* const* data, unsigned moving,
                            std::size_t blocks);
void sha512_avx2_compress(Sha512_lane_words& state, const unsigned char* const* data, unsigned moving,
                          std::size_t blocks);

}  // namespace platform
