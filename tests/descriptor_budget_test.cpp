// How a run shares the descriptors the process may hold: the shares that fit
// a limit, and runs of the built program under a low limit of open files.
#include "descriptor_budget.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/sha512_lanes.h"
#include "support/test_support.h"

namespace {

TEST(DescriptorBudget, SharesFitTheLimitAndAreFullWhereDescriptorsArePlenty) {
  struct Case {
    std::uint64_t limit;
    unsigned workers;
    bool full;
  };
  const std::uint64_t least = least_descriptors();
  const Case cases[] = {
      {std::uint64_t{1} << 20, 1, true},
      {std::uint64_t{1} << 20, 4096, true},
      // The workers a limit of 1,024 allows at full depth.
      {1024, 10, true},
      {562, 1, true},
      {40, 1, false},
      {least, 1, false},
      {200, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " descriptors, " + std::to_string(c.workers) + " workers");
    const Descriptor_shares shares = descriptor_shares(c.limit, c.workers);
    const std::uint64_t for_workers = c.limit - descriptors_kept_for_the_process;
    if (c.full) {
      EXPECT_EQ(shares.held_levels, full_held_levels);
      EXPECT_EQ(shares.reader_held_levels, full_held_levels);
    } else {
      EXPECT_LT(shares.held_levels, full_held_levels);
    }
    // Each worker holds its directories and a file or listing more.
    EXPECT_GE(shares.held_levels, 2u);
    EXPECT_LE(c.workers * (shares.held_levels + 1), for_workers);
    // Or its directories and files side by side, each with a directory.
    EXPECT_LE(c.workers * (shares.held_levels + 2 * shares.lane_files), for_workers);
    if (c.full) {
      EXPECT_EQ(shares.lane_files, platform::sha512_max_lanes);
    }
    // The reader holds its directories, and a file and a directory per file.
    EXPECT_GE(shares.reader_held_levels, 2u);
    EXPECT_LE(shares.reader_held_levels, shares.held_levels);
    EXPECT_GE(shares.reader_files, 2u);
    EXPECT_LT(shares.reader_held_levels + 2 * shares.reader_files, for_workers);
  }
}

// A tree deeper than a cursor holds under a low limit, with files the one
// reader reads whole and files it reads in runs, many files in one
// directory, and equal files, directories and common files.
void write_deep_tree(const Temp_dir& dir) {
  std::string chain = "t";
  for (int level = 0; level < 60; ++level) {
    chain += "/d" + std::to_string(level % 3);
    const std::string content = random_bytes(static_cast<std::size_t>(100 + level * 50), static_cast<unsigned>(level));
    dir.write(chain + "/f", content);
    dir.write(chain + "/g", content);
    if (level % 10 == 0) {
      const std::string large = random_bytes(70000 + static_cast<std::size_t>(level), static_cast<unsigned>(level));
      dir.write(chain + "/side/large", large);
      dir.write("t/wide/large" + std::to_string(level), large);
    }
  }
  for (int file = 0; file < 60; ++file) {
    dir.write("t/wide/w" + std::to_string(file), random_bytes(3000, static_cast<unsigned>(file % 20)));
  }
  dir.write("t/copy/a/x", random_bytes(5000, 90));
  dir.write("t/copy/b/y", random_bytes(6000, 91));
  dir.write("t/copy2/a/x", random_bytes(5000, 90));
  dir.write("t/copy2/b/y", random_bytes(6000, 91));
}

// The least the program says it needs, as it says it below that.
std::uint64_t least_the_program_needs(const Temp_dir& dir) {
  const Run_result below = run_twinseek_under({"prlimit", "--nofile=8:8"}, {"t"}, dir.path());
  std::smatch match;
  static const std::regex line(R"(^the limit of open files \(8\) is below the (\d+) this run needs at the least\n$)");
  if (!std::regex_match(below.err, match, line)) {
    ADD_FAILURE() << below.err;
    return 0;
  }
  return std::stoull(match[1].str());
}

TEST(DescriptorBudgetEndToEnd, ALowLimitOfOpenFilesGivesTheSameRunAsNone) {
  if (under_wine()) GTEST_SKIP() << "prlimit limits the native program";
  Temp_dir dir;
  write_deep_tree(dir);
  const std::uint64_t least = least_the_program_needs(dir);
  ASSERT_GT(least, 8u);
  for (const char* reader : {"one", "all"}) {
    SCOPED_TRACE(reader);
    const std::vector<std::string> arguments{"-j", "1", "--memo", "off", "--reader", reader, "t"};
    const Run_result free = run_twinseek(arguments, dir.path());
    ASSERT_EQ(free.status, 0);
    ASSERT_EQ(free.err, "");
    const std::string report = read_file(dir / "twinseek_results.txt");
    ASSERT_NE(report.find("* equal directories"), std::string::npos) << report;
    for (const std::uint64_t limit : {std::uint64_t{40}, least}) {
      SCOPED_TRACE(limit);
      std::filesystem::remove(dir / "twinseek_results.txt");
      const std::string nofile = "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
      const Run_result limited = run_twinseek_under({"prlimit", nofile}, arguments, dir.path());
      EXPECT_EQ(limited.status, 0);
      EXPECT_EQ(limited.err, "");
      EXPECT_EQ(limited.out, free.out);
      EXPECT_EQ(read_file(dir / "twinseek_results.txt"), report);
    }
  }
}

TEST(DescriptorBudgetEndToEnd, ALimitBelowTheLeastStopsTheRunBeforeTheScan) {
  if (under_wine()) GTEST_SKIP() << "prlimit limits the native program";
  Temp_dir dir;
  dir.write("t/a", "same");
  dir.write("t/b", "same");
  const std::string least = std::to_string(least_descriptors());
  for (const std::uint64_t limit : {std::uint64_t{8}, least_descriptors() - 1}) {
    SCOPED_TRACE(limit);
    const std::string nofile = "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"t"}, std::vector<std::string>{"-j", "4", "--json", "j.json", "t"},
          std::vector<std::string>{"--memo", "clear", "t"}}) {
      const Run_result run = run_twinseek_under({"prlimit", nofile}, arguments, dir.path());
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "the limit of open files (" + std::to_string(limit) + ") is below the " + least +
                             " this run needs at the least\n");
      EXPECT_EQ(after_banner(run.out), "");
      EXPECT_EQ(read_file(dir / "twinseek_results.txt"), "<missing>");
      EXPECT_EQ(read_file(dir / "j.json"), "<missing>");
    }
  }
}

}  // namespace
