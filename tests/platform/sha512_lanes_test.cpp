// The SHA-512 lanes against OpenSSL: every vector kernel this processor runs,
// called directly, and through lanes built on it on every length to 2,048 bytes, on random
// lengths to 10 MB fed in the engine's pieces, and on lanes whose messages
// end together, apart, one long among short ones, and at every block
// boundary. A kernel the processor runs is tested, never skipped: which ones
// ran is checked against the processor's own list of features.
#include "platform/sha512_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sha512.h"
#include "support/test_support.h"

namespace {

using platform::Sha512_kernel;
using platform::Sha512_lanes;

std::string hex(const Sha512_lanes::Digest& digest) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// The digests of `messages`, each taken by the next free lane and handed over
// `piece` bytes at a time (a multiple of 128), as the digest engine does.
std::vector<std::string> lane_digests(const Sha512_kernel& kernel, const std::vector<std::string_view>& messages,
                                      std::size_t piece) {
  Sha512_lanes lanes(kernel);
  std::vector<std::string> digests(messages.size());
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  struct Slot {
    std::size_t message = none;
    std::size_t offset = 0;
  };
  std::vector<Slot> slots(lanes.count());
  std::size_t next = 0;
  std::size_t finished = 0;
  while (finished < messages.size()) {
    for (std::size_t lane = 0; lane < lanes.count(); ++lane) {
      Slot& slot = slots[lane];
      if (lanes.finished(lane)) {
        digests[slot.message] = hex(lanes.take_digest(lane));
        ++finished;
        slot.message = none;
      }
      if (slot.message == none && next < messages.size()) {
        slot = Slot{next++, 0};
        lanes.start(lane);
      }
      if (slot.message != none && lanes.wants_bytes(lane)) {
        const std::string_view message = messages[slot.message];
        const std::size_t count = std::min(piece, message.size() - slot.offset);
        const bool last = slot.offset + count == message.size();
        lanes.add(lane, reinterpret_cast<const unsigned char*>(message.data()) + slot.offset, count, last);
        slot.offset += count;
      }
    }
    lanes.run();
  }
  return digests;
}

std::vector<std::string> reference_digests(const std::vector<std::string_view>& messages) {
  std::vector<std::string> digests;
  for (const std::string_view message : messages) digests.push_back(reference_sha512(std::string(message)));
  return digests;
}

// The kernels to test: every one the processor runs.
std::vector<const Sha512_kernel*> kernels_run_here() {
  std::vector<const Sha512_kernel*> kernels;
  for (const Sha512_kernel& kernel : platform::sha512_vector_kernels()) {
    if (kernel.runs_here()) kernels.push_back(&kernel);
  }
  return kernels;
}

// The processor's features as the kernel reports them.
std::vector<std::string> cpu_flags() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::vector<std::string> flags;
    for (std::string flag; words >> flag;) flags.push_back(flag);
    return flags;
  }
  return {};
}

TEST(Sha512Lanes, EveryKernelTheProcessorHasIsTheOneThatRuns) {
  const std::vector<std::string> flags = cpu_flags();
  ASSERT_FALSE(flags.empty()) << "no flags in /proc/cpuinfo";
  const auto has = [&](const char* flag) { return std::find(flags.begin(), flags.end(), flag) != flags.end(); };
  std::string ran;
  std::string not_run;
  for (const Sha512_kernel& kernel : platform::sha512_vector_kernels()) {
    const std::string name = kernel.name;
    const bool expected = name == "AVX-512" ? has("avx512f") && has("avx512bw") : has("avx2");
    EXPECT_EQ(kernel.runs_here(), expected) << name;
    (kernel.runs_here() ? ran : not_run) += (name + " ");
  }
  std::cout << "[ kernels  ] tested: " << (ran.empty() ? "none " : ran)
            << "; not run on this processor: " << (not_run.empty() ? "none" : not_run) << std::endl;
  const Sha512_kernel* const widest = platform::sha512_widest_kernel();
  EXPECT_EQ(platform::sha512_lanes_name(),
            widest == nullptr ? "none" : std::string(widest->name) + ", " + std::to_string(widest->lanes) + " lanes");
}

// Each kernel called directly, against OpenSSL's compression of each lane
// alone: from random chaining values, over random blocks, with every lane
// moving, some, and one; a lane that does not move reads its one block again.
TEST(Sha512Lanes, KernelsCompressEachMovingLaneAsOpenSslDoes) {
  constexpr std::size_t blocks = 5;
  const std::string bytes = random_bytes(platform::sha512_max_lanes * blocks * platform::sha512_block_size, 5);
  std::mt19937_64 random(6);
  for (const Sha512_kernel* kernel : kernels_run_here()) {
    const unsigned all = (1u << kernel->lanes) - 1;
    for (const unsigned moving : {all, 0b101u & all, 0b1u, 1u << (kernel->lanes - 1), all & ~0b10u}) {
      SCOPED_TRACE(std::string(kernel->name) + ", lanes moving " + std::to_string(moving));
      platform::Sha512_lane_words state{};
      for (auto& word : state.words) {
        for (std::uint64_t& lane : word) lane = random();
      }
      const platform::Sha512_lane_words before = state;
      const unsigned char* data[platform::sha512_max_lanes];
      for (std::size_t lane = 0; lane < kernel->lanes; ++lane) {
        data[lane] = reinterpret_cast<const unsigned char*>(bytes.data()) + lane * blocks * platform::sha512_block_size;
      }
      kernel->compress(state, data, moving, blocks);
      for (std::size_t lane = 0; lane < kernel->lanes; ++lane) {
        if ((moving >> lane & 1) == 0) continue;
        std::uint64_t expected[8];
        for (int i = 0; i < 8; ++i) expected[i] = before.words[i][lane];
        ASSERT_TRUE(platform::sha512_compress_alone(expected, data[lane], blocks));
        for (int i = 0; i < 8; ++i) EXPECT_EQ(state.words[i][lane], expected[i]) << "lane " << lane << ", word " << i;
      }
    }
  }
}

TEST(Sha512Lanes, EveryLengthTo2048Bytes) {
  const std::string bytes = random_bytes(2048, 1);
  std::vector<std::string_view> messages;
  for (std::size_t length = 0; length <= 2048; ++length) messages.push_back(std::string_view(bytes).substr(0, length));
  const std::vector<std::string> expected = reference_digests(messages);
  for (const Sha512_kernel* kernel : kernels_run_here()) {
    SCOPED_TRACE(kernel->name);
    // Whole, and in pieces of one block.
    EXPECT_EQ(lane_digests(*kernel, messages, 1 << 20), expected);
    EXPECT_EQ(lane_digests(*kernel, messages, 128), expected);
  }
}

TEST(Sha512Lanes, RandomLengthsTo10MegabytesInTheEnginesPieces) {
  const std::string bytes = random_bytes(10'000'000, 2);
  std::mt19937 random(3);
  std::vector<std::string_view> messages;
  for (int i = 0; i < 20; ++i) {
    const std::size_t length = std::uniform_int_distribution<std::size_t>(0, bytes.size())(random);
    const std::size_t offset = std::uniform_int_distribution<std::size_t>(0, bytes.size() - length)(random);
    messages.push_back(std::string_view(bytes).substr(offset, length));
  }
  const std::vector<std::string> expected = reference_digests(messages);
  for (const Sha512_kernel* kernel : kernels_run_here()) {
    SCOPED_TRACE(kernel->name);
    EXPECT_EQ(lane_digests(*kernel, messages, 1'024'000), expected);
  }
}

TEST(Sha512Lanes, LanesOfMixedLengths) {
  const std::string bytes = random_bytes(1 << 20, 4);
  const auto lengths_of = [](std::size_t count, auto length) {
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < count; ++i) lengths.push_back(length(i));
    return lengths;
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;
  };
  std::vector<Case> cases{
      {"all the same", lengths_of(16, [](std::size_t) { return std::size_t{5000}; })},
      {"all different", lengths_of(16, [](std::size_t i) { return 997 * i + 13 * (i % 3); })},
      {"one long among short ones", {1 << 20, 0, 1, 111, 112, 127, 128, 129, 1000, 3, 5, 7, 9, 11, 13, 15, 17}},
      {"fewer than the lanes", {300, 70000, 129}},
      {"one alone", {4321}},
  };
  // Lanes ending at every block boundary, and either side of it, while the
  // others go on: lane i ends in block i.
  for (const int shift : {-1, 0, 1}) {
    cases.push_back(
        {"ending block by block", lengths_of(24, [shift](std::size_t i) { return (i + 1) * 128 + shift; })});
  }
  // Lengths whose padding takes one block or two: 111 bytes fit one, 112 not.
  cases.push_back({"padding of one block or two", lengths_of(16, [](std::size_t i) { return 100 + i; })});
  for (const Case& test : cases) {
    std::vector<std::string_view> messages;
    for (std::size_t i = 0; i < test.lengths.size(); ++i) {
      messages.push_back(std::string_view(bytes).substr(i * 7 % 1000, std::min(test.lengths[i], bytes.size() - 1000)));
    }
    const std::vector<std::string> expected = reference_digests(messages);
    for (const Sha512_kernel* kernel : kernels_run_here()) {
      SCOPED_TRACE(std::string(test.name) + ", " + kernel->name);
      EXPECT_EQ(lane_digests(*kernel, messages, 1 << 20), expected);
      EXPECT_EQ(lane_digests(*kernel, messages, 256), expected);
    }
  }
}

}  // namespace
