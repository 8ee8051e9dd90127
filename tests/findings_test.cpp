// Findings made in any order come out as a set under each size would hold
// them, whatever the number of workers that sort them.
#include "findings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

Equal_group group_of(std::uint64_t size, const std::string& first, const std::string& second) {
  return Equal_group{false, size, {first, second}, Digest{}, size, {}};
}

TEST(OrderedResults, TakesFindingsInAnyOrderAsSetsBySizeWouldHoldThem) {
  // Of several kinds and sizes, many of one size (runs longer than a part of
  // the sort), paths that differ only late, and two findings made twice.
  std::vector<std::pair<std::uint64_t, Result_item>> made;
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t size = 10 + static_cast<std::uint64_t>(i % 7) * (i % 3 == 0 ? 1000 : 1);
    const std::string path = "/tree/long/common/prefix/" + std::to_string(i * 7919 % 300);
    made.emplace_back(size, group_of(size, path + "/a", path + "/b"));
  }
  made.emplace_back(10, group_of(10, "/tree/long/common/prefix/0/a", "/tree/long/common/prefix/0/b"));
  made.emplace_back(10, Covered_directory{10, "/covered/", {}});
  made.emplace_back(10, Covered_directory{10, "/covered/", {}});
  made.emplace_back(10, Common_files_group{{"/d1/", "/d2/"}, {"x", "y", "z"}, 10, {}, 5, {}});
  made.emplace_back(0, group_of(0, "/e1", "/e2"));

  Results expected;
  for (const auto& [size, item] : made) expected[size].insert(item);

  std::mt19937 random(7);
  for (const unsigned workers : {1u, 2u, 8u}) {
    std::shuffle(made.begin(), made.end(), random);
    Found found;
    for (const auto& [size, item] : made) found.add(size, Result_item(item));
    EXPECT_EQ(ordered_results(std::move(found), workers), expected) << workers << " workers";
  }
  // Of the findings made twice, one is kept.
  std::size_t kept = 0;
  for (const auto& [size, items] : expected) kept += items.size();
  EXPECT_EQ(kept, made.size() - 2);
}

TEST(OrderedResults, NothingFoundIsNoResults) {
  Found found;
  EXPECT_TRUE(ordered_results(std::move(found), 4).empty());
}

}  // namespace
