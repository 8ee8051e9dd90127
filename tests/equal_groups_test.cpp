// Equal files and equal directories: the pruning below equal directories, the
// groups and what the report shows of them.
#include "equal_groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "findings.h"
#include "support/node_tree.h"
#include "support/test_support.h"

namespace {

// A report entry, with `paths` as the program under test shows them.
std::string equal_entry(const char* kind, const std::string& size_text, const std::vector<std::string>& paths) {
  return std::string("* equal ") + kind + " (size " + size_text + ")\n" + shown_lines(paths) + "\n";
}

struct Report_run {
  Run_result run;
  std::string report;
};

Report_run run_in(const Temp_dir& dir, const std::vector<std::string>& arguments) {
  Report_run result{run_twinseek(arguments, dir.path()), ""};
  result.report = read_file(dir / "twinseek_results.txt");
  EXPECT_EQ(result.run.status, 0);
  EXPECT_EQ(result.run.err, "");
  return result;
}

TEST(EqualGroupsEndToEnd, EqualDirectoriesMakeOneFindingAndNothingInside) {
  Temp_dir dir;
  const std::string base = dir.real_path();
  for (const char* top : {"A", "B"}) {
    const std::string t = top;
    dir.write(t + "/one.bin", random_bytes(3000, 1));
    dir.write(t + "/two.bin", random_bytes(4000, 2));
    dir.write(t + "/two_again.bin", random_bytes(4000, 2));
    dir.write(t + "/sub/three.bin", random_bytes(5000, 3));
    dir.write(t + "/sub/deeper/four.bin", random_bytes(6000, 4));
  }
  dir.write("C/unrelated.bin", random_bytes(3000, 9));
  const Report_run r = run_in(dir, {"A", "B", "C"});
  EXPECT_EQ(r.report, report_bytes("* results:\n" + equal_entry("directories", "~22k", {base + "A/", base + "B/"})));
}

TEST(EqualGroupsEndToEnd, DirectoryEqualToASubdirectoryOfEqualDirectoriesIsNotReported) {
  Temp_dir dir;
  const std::string base = dir.real_path();
  for (const char* sub : {"A/sub/", "B/sub/", "elsewhere/E/"}) {
    dir.write(std::string(sub) + "f1.bin", random_bytes(1500, 1));
    dir.write(std::string(sub) + "inner/f2.bin", random_bytes(2500, 2));
  }
  dir.write("A/own.bin", random_bytes(700, 3));
  dir.write("B/own.bin", random_bytes(700, 3));
  dir.write("elsewhere/other.bin", random_bytes(900, 4));
  const Report_run r = run_in(dir, {"A", "B", "elsewhere"});
  EXPECT_EQ(r.report, report_bytes("* results:\n" + equal_entry("directories", "~4k", {base + "A/", base + "B/"})));
}

TEST(EqualGroupsEndToEnd, EqualFilesAreFiledUnderTheSizeOfOneCopy) {
  Temp_dir dir;
  const std::string base = dir.real_path();
  // Two copies in one directory.
  dir.write("one/pair_a.bin", random_bytes(2000, 1));
  dir.write("one/pair_b.bin", random_bytes(2000, 1));
  dir.write("one/alone.bin", random_bytes(50, 2));
  // Three copies under one name in three directories that differ otherwise:
  // filed under 1000, so listed after the pair of 2000 (3000 would come first).
  const char* dirs[] = {"x", "y", "z"};
  for (unsigned i = 0; i < 3; ++i) {
    dir.write(std::string("three/") + dirs[i] + "/same.bin", random_bytes(1000, 3));
    dir.write(std::string("three/") + dirs[i] + "/own.bin", random_bytes(100 + i, 4 + i));
  }
  const Report_run r = run_in(dir, {"one", "three"});
  EXPECT_EQ(
      r.report,
      report_bytes("* results:\n" + equal_entry("files", "~2k", {base + "one/pair_a.bin", base + "one/pair_b.bin"}) +
                   equal_entry("files", "1000",
                               {base + "three/x/same.bin", base + "three/y/same.bin", base + "three/z/same.bin"})));
}

TEST(EqualGroupsEndToEnd, EmptyFilesAndEmptyEqualDirectoriesAreNotReported) {
  Temp_dir dir;
  for (const char* top : {"A", "B"}) {
    dir.write(std::string(top) + "/e1", "");
    dir.write(std::string(top) + "/e2", "");
    dir.write(std::string(top) + "/sub/e3", "");
  }
  dir.make_dir("A/hollow");
  dir.make_dir("B/hollow");
  const Report_run r = run_in(dir, {"A", "B"});
  EXPECT_EQ(r.report, report_bytes("* results:\n"));
}

TEST(EqualGroupsEndToEnd, StartingDirectoryInsideAnotherIsNoFindingWithItself) {
  Temp_dir dir;
  const std::string base = dir.real_path();
  dir.write("P/sub/a.bin", random_bytes(1200, 1));
  dir.write("P/sub/b.bin", random_bytes(1300, 2));
  dir.write("P/sub/c.bin", random_bytes(1400, 3));
  dir.write("P/other.bin", random_bytes(1500, 4));
  const Run_result run = run_twinseek({"P", shown_path("P/sub")}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            shown_path(base + "P/sub/") + " lies inside " + shown_path(base + "P/") + ": scanned as part of it\n");
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"), report_bytes("* results:\n"));
}

// A file X whose bytes are exactly the digest input of a directory D (the
// digest texts of D's files) has D's digest. D's files have copies in Q, so
// that their digests, and D's, are computed to the end. D and X must not be
// equal, nor P1 holding D and P2 holding X; the copies are all there is.
TEST(EqualGroupsEndToEnd, FileHoldingADirectorysDigestInputEqualsNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> files_of_d;
  };
  const Case cases[] = {
      {"one file of 128 bytes: D and X of one size", {random_bytes(128, 1)}},
      {"two files of 256 bytes in all: D and X of one size", {random_bytes(100, 2), random_bytes(156, 3)}},
      {"one file of 50 bytes: D and X of different sizes", {random_bytes(50, 4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Temp_dir dir;
    const std::string base = dir.real_path();
    std::vector<std::string> digests;
    std::map<std::size_t, std::string, std::greater<>> expected_entries;
    for (std::size_t i = 0; i < c.files_of_d.size(); ++i) {
      const std::string name = std::string("y").append(std::to_string(i));
      dir.write("P1/D/" + name, c.files_of_d[i]);
      dir.write("Q/" + name, c.files_of_d[i]);
      digests.push_back(reference_sha512(c.files_of_d[i]));
      expected_entries[c.files_of_d[i].size()] =
          equal_entry("files", std::to_string(c.files_of_d[i].size()), {base + "P1/D/" + name, base + "Q/" + name});
    }
    dir.write("Q/other", random_bytes(77, 5));
    std::sort(digests.begin(), digests.end());
    std::string crafted;
    for (const std::string& digest : digests) crafted += digest;
    dir.write("P2/X", crafted);

    std::string expected = "* results:\n";
    for (const auto& entry : expected_entries) expected += entry.second;
    const Report_run r = run_in(dir, {"P1", "P2", "Q"});
    EXPECT_EQ(r.report, report_bytes(expected));
  }
}

TEST(EqualGroups, EqualDirectoriesOfNonZeroSizeHideWhatIsBelowThem) {
  Temp_dir dir;
  for (const char* top : {"full1/", "full2/"}) {
    dir.write(std::string(top) + "a.bin", random_bytes(1000, 1));
    dir.write(std::string(top) + "sub/b.bin", random_bytes(2000, 2));
  }
  dir.write("copy/b.bin", random_bytes(2000, 2));
  for (const char* top : {"zero1/", "zero2/"}) {
    dir.write(std::string(top) + "e1", "");
    dir.write(std::string(top) + "e2", "");
  }
  Captured_console console;
  const Staged staged =
      run_stages(scanned_index({dir / "full1/", dir / "full2/", dir / "copy/", dir / "zero1/", dir / "zero2/"}));
  Index& index = *staged.index;
  const std::vector<bool> hidden = below_equal_dirs(index, staged.full.groups);
  const auto is_hidden = [&](const std::string& path) { return static_cast<bool>(hidden[find(index, path).id]); };
  for (const std::string top : {"full1/", "full2/"}) {
    EXPECT_FALSE(is_hidden(dir / top)) << top;
    for (const std::string below : {"a.bin", "sub/", "sub/b.bin"}) EXPECT_TRUE(is_hidden(dir / (top + below))) << below;
  }
  // Equal to full1/sub/ and full2/sub/, which are hidden themselves: the
  // group hides what is below each of its members.
  EXPECT_FALSE(is_hidden(dir / "copy/"));
  EXPECT_TRUE(is_hidden(dir / "copy/b.bin"));
  // Equal, but of size 0.
  EXPECT_FALSE(is_hidden(dir / "zero1/e1"));
  EXPECT_FALSE(is_hidden(dir / "zero2/e2"));

  Results results;
  add_equal_groups(index, staged.full.groups, staged.full.digests, hidden, std::vector<bool>(index.size(), false),
                   results);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results.begin()->first, 3000u);
  const std::string digest = text_of(staged.full.digests.find(find(index, dir / "full1/")));
  EXPECT_EQ(digest.size(), 128u);
  const std::set<Result_item> expected{
      Equal_group{true, 3000, {dir / "full1/", dir / "full2/"}, digest_of_text(digest)}};
  EXPECT_EQ(results.begin()->second, expected);
  EXPECT_EQ(console.err(), "");
}

// The full digest text the hand-made records of one size share, as the
// members of a real group share theirs.
std::string digest_of_size(std::uint64_t size) { return std::string(128, "0123456789abcdef"[size % 16]); }

TEST(EqualGroups, GroupsBecomeFindingsOfTwoOrMoreUnlistedPathsOfOneKindAndNonZeroSize) {
  struct Member {
    std::string dir;
    std::string file;  // "" for the directory itself
    std::uint64_t size;
    bool in_common;
  };
  struct Case {
    const char* what;
    std::vector<Member> members;
    std::vector<Equal_group> expected;
  };
  const Case cases[] = {
      {"two files",
       {{"/a/", "x", 100, false}, {"/b/", "x", 100, false}},
       {{false, 100, {"/a/x", "/b/x"}, digest_of_text(digest_of_size(100))}}},
      {"two directories",
       {{"/a/d/", "", 50, false}, {"/b/d/", "", 50, false}},
       {{true, 50, {"/a/d/", "/b/d/"}, digest_of_text(digest_of_size(50))}}},
      {"one listed of three",
       {{"/a/", "y", 10, false}, {"/b/", "y", 10, true}, {"/c/", "y", 10, false}},
       {{false, 10, {"/a/y", "/c/y"}, digest_of_text(digest_of_size(10))}}},
      {"one unlisted left", {{"/a/", "z", 10, false}, {"/b/", "z", 10, true}}, {}},
      {"all listed", {{"/a/", "w", 10, true}, {"/b/", "w", 10, true}}, {}},
      {"size 0", {{"/a/", "e", 0, false}, {"/b/", "e", 0, false}}, {}},
      {"a file and a directory of one digest and size", {{"/a/", "f", 64, false}, {"/m/", "", 64, false}}, {}},
      {"one digest, two sizes", {{"/a/", "s", 16, false}, {"/b/", "s", 32, false}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Hand_index hand;
    std::vector<const Node*> listed;
    for (const Member& m : c.members) {
      // One digest for every member, whatever its size.
      const Node* made = m.file.empty() ? hand.dir(m.dir, m.size, digest_of_size(c.members[0].size))
                                        : hand.file(m.dir, m.file, m.size, digest_of_size(c.members[0].size));
      if (m.in_common) listed.push_back(made);
    }
    const Full_stage full = hand.full_stage();
    std::vector<bool> in_common(hand.index().size(), false);
    for (const Node* record : listed) in_common[record->id] = true;
    Results results;
    add_equal_groups(hand.index(), full.groups, full.digests, std::vector<bool>(hand.index().size(), false), in_common,
                     results);
    std::vector<Equal_group> found;
    for (const auto& [size, items] : results) {
      for (const Result_item& item : items) {
        ASSERT_EQ(item.index(), 1u);
        EXPECT_EQ(size, std::get<Equal_group>(item).size);
        found.push_back(std::get<Equal_group>(item));
      }
    }
    EXPECT_EQ(found, c.expected);
  }
}

}  // namespace
