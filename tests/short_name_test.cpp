#include "short_name.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A name of `length` characters that differs from every other name made
// for another `seed`.
native_string name_of(std::size_t length, std::size_t seed) {
  native_string name;
  for (std::size_t i = 0; i < length; ++i) name += static_cast<native_char>('a' + (seed * 7 + i) % 26);
  return name;
}

TEST(ShortName, NamesOfEveryLengthMadeOnManyThreadsAtOnceKeepTheirOwnCharacters) {
  // Short names stay in the record, long ones share blocks: lengths on each
  // side of the edge, names that fill a block to its last character or do
  // not fit what is left of one, and names longer than a block.
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 300; ++length) lengths.push_back(length);
  for (const std::size_t length : {4095, 4096, 4097, 10000}) lengths.push_back(length);
  constexpr std::size_t threads = 4;
  constexpr std::size_t rounds = 20;
  std::vector<std::vector<std::unique_ptr<Short_name>>> made(threads);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::size_t round = 0; round < rounds; ++round) {
        for (const std::size_t length : lengths) {
          made[t].push_back(std::make_unique<Short_name>(name_of(length, t * rounds + round)));
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (std::size_t t = 0; t < threads; ++t) {
    std::size_t i = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
      for (const std::size_t length : lengths) {
        ASSERT_EQ(made[t][i++]->view(), name_of(length, t * rounds + round)) << "thread " << t << ", length " << length;
      }
    }
  }
}

}  // namespace
