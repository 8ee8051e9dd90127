// Records sorted by key on the workers: every record with a key once, in
// the order of its key and id, in the bucket of its key's top byte.
#include "keyed_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

TEST(KeyedSort, GivesEveryKeyedRecordOnceInKeyThenIdOrderInTheBucketOfItsTopByte) {
  struct Case {
    const char* what;
    std::size_t records;
    // Keys drawn from this many values: few values make long runs of one key.
    std::uint64_t values;
  };
  const Case cases[] = {
      {"no record but the root", 1, 10},
      {"a few records", 9, 3},
      {"records of one part, keys mostly distinct", 4000, UINT64_MAX},
      {"many parts, long runs of equal keys", 150001, 40},
      {"many parts, keys mostly distinct", 150001, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937_64 random(c.records);
    // Every third record has no key; the others a key spread over 64 bits.
    std::vector<std::uint64_t> keys(c.records);
    for (auto& key : keys) key = (random() % c.values) * 0x9E3779B97F4A7C15;
    const auto has_key = [](std::uint32_t id) { return id % 3 != 0; };
    Keyed_pairs expected;
    for (std::uint32_t id = 1; id < c.records; ++id) {
      if (has_key(id)) expected.emplace_back(keys[id], id);
    }
    std::sort(expected.begin(), expected.end());
    for (const unsigned workers : {1u, 2u, 7u}) {
      SCOPED_TRACE(workers);
      const Keyed_buckets sorted = sorted_by_key(c.records, workers, [&](std::uint32_t id, std::uint64_t& key) {
        key = keys[id];
        return has_key(id);
      });
      EXPECT_EQ(sorted.pairs, expected);
      ASSERT_EQ(sorted.ends.back(), sorted.pairs.size());
      for (std::size_t b = 0; b < Keyed_buckets::count; ++b) {
        for (const Keyed& pair : sorted.bucket(b)) ASSERT_EQ(pair.first >> 56, b) << "bucket " << b;
      }
    }
  }
}

}  // namespace
