// Equal files and equal directories: the pruning below equal directories, the
// groups and what the report shows of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "findings.h"
#include "passes.h"
#include "support/test_support.h"

namespace {

std::string real_path(const Temp_dir& dir) { return std::filesystem::canonical(dir.path()).string() + "/"; }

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
  const std::string base = real_path(dir);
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
  const std::string base = real_path(dir);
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
  const std::string base = real_path(dir);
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
  const std::string base = real_path(dir);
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
    const std::string base = real_path(dir);
    std::vector<std::string> digests;
    std::map<std::size_t, std::string, std::greater<>> expected_entries;
    for (std::size_t i = 0; i < c.files_of_d.size(); ++i) {
      const std::string name = "y" + std::to_string(i);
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

// Runs the scan and the three passes in this process, to look at the tree
// that the pruning leaves.
class Passed_tree {
 public:
  explicit Passed_tree(const std::vector<std::string>& starting_dirs) : root_(nullptr, "/") {
    Captured_console console;
    for (const std::string& dir : starting_dirs) {
      Node* const start = new Node(&root_, dir);
      EXPECT_TRUE(start->scan());
      root_.add_child(start);
    }
    mark_unique_sizes(root_);
    mark_unique_partial_hashes(root_);
    mark_unique_full_hashes(root_);
    EXPECT_EQ(console.err(), "");
  }
  Node& root() { return root_; }
  Node& start(const std::string& dir) {
    for (Node* child : root_.children()) {
      if (child->dir_name() == dir) return *child;
    }
    throw std::runtime_error("no starting directory " + dir);
  }

 private:
  // The nodes are left allocated, as in a run: the pruning detaches subtrees
  // without freeing them.
  Node root_;
};

TEST(EqualGroups, PruningEmptiesEqualDirectoriesOfNonZeroSizeOnly) {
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
  Passed_tree tree({dir / "full1/", dir / "full2/", dir / "copy/", dir / "zero1/", dir / "zero2/"});
  prune_equal_dirs(tree.root());
  EXPECT_TRUE(tree.start(dir / "full1/").children().empty());
  EXPECT_TRUE(tree.start(dir / "full2/").children().empty());
  // Equal to full1/sub/ and full2/sub/, which lost their children before:
  // the group was pruned as a whole.
  EXPECT_TRUE(tree.start(dir / "copy/").children().empty());
  EXPECT_EQ(tree.start(dir / "zero1/").children().size(), 2u);
  EXPECT_EQ(tree.start(dir / "zero2/").children().size(), 2u);
  // The pruned directories keep their size.
  EXPECT_EQ(tree.start(dir / "full1/").size, 3000u);

  const Node_group_sets_by_size groups = find_equal_Node_groups(tree.root());
  Results results;
  add_equal_groups_to_Results(groups, results);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results.begin()->first, 3000u);
  const std::set<Result_item> expected{
      Equal_group{true, 3000, {dir / "full1/", dir / "full2/"}, tree.start(dir / "full1/").memoized_full_hash}};
  EXPECT_EQ(tree.start(dir / "full1/").memoized_full_hash.text().size(), 128u);
  EXPECT_EQ(results.begin()->second, expected);
}

// The full digest text the hand-made nodes of one size share, as the members
// of a real group share theirs.
std::string digest_of_size(std::uint64_t size) { return std::string(128, "0123456789abcdef"[size % 16]); }

// Nodes made by hand for the group checks: only kind, size, names, the full
// digest and the common-files mark matter to them.
class Hand_nodes {
 public:
  Node* file(const std::string& dir_name, const std::string& name, std::uint64_t size, bool in_common = false) {
    nodes_.push_back(std::make_unique<Node>(nullptr, dir_name));
    nodes_.push_back(std::make_unique<Node>(*nodes_.back(), name));
    nodes_.back()->size = size;
    nodes_.back()->memoized_full_hash = digest_of_size(size);
    nodes_.back()->in_common_files_group = in_common;
    return nodes_.back().get();
  }
  Node* dir(const std::string& dir_name, std::uint64_t size) {
    nodes_.push_back(std::make_unique<Node>(nullptr, dir_name));
    nodes_.back()->size = size;
    nodes_.back()->memoized_full_hash = digest_of_size(size);
    return nodes_.back().get();
  }

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST(EqualGroups, GroupsBecomeFindingsOfTwoOrMoreUnmarkedPathsAndNonZeroSize) {
  struct Case {
    const char* what;
    Node_group group;
    std::vector<Equal_group> expected;
  };
  Hand_nodes n;
  const Case cases[] = {
      {"two files",
       {n.file("/a/", "x", 100), n.file("/b/", "x", 100)},
       {{false, 100, {"/a/x", "/b/x"}, digest_of_size(100)}}},
      {"two directories",
       {n.dir("/a/d/", 50), n.dir("/b/d/", 50)},
       {{true, 50, {"/a/d/", "/b/d/"}, digest_of_size(50)}}},
      {"one marked of three",
       {n.file("/a/", "y", 10), n.file("/b/", "y", 10, true), n.file("/c/", "y", 10)},
       {{false, 10, {"/a/y", "/c/y"}, digest_of_size(10)}}},
      {"one unmarked left", {n.file("/a/", "z", 10), n.file("/b/", "z", 10, true)}, {}},
      {"all marked", {n.file("/a/", "w", 10, true), n.file("/b/", "w", 10, true)}, {}},
      {"size 0", {n.file("/a/", "e", 0), n.file("/b/", "e", 0)}, {}},
      {"one path twice", {n.dir("/p/sub/", 70), n.dir("/p/sub/", 70)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Node_group_sets_by_size groups;
    groups[(*c.group.begin())->size].insert(c.group);
    Results results;
    add_equal_groups_to_Results(groups, results);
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

TEST(EqualGroups, ConsistencyChecksPassOnUniformGroupsAndStopOnMixedOnes) {
  Hand_nodes n;
  const Node_group dirs{n.dir("/a/", 5), n.dir("/b/", 5)};
  const Node_group files{n.file("/a/", "f", 5), n.file("/b/", "f", 5)};
  {
    Captured_console console;
    EXPECT_TRUE(is_Node_group_type_dir()(dirs));
    EXPECT_FALSE(is_Node_group_type_dir()(files));
    EXPECT_EQ(be_sure_all_Nodes_have_same_size_and_return_it(dirs), 5u);
    EXPECT_EQ(console.out() + console.err(), "");
  }
  {
    Captured_console console;
    EXPECT_THROW(is_Node_group_type_dir()(Node_group{n.dir("/m/", 5), n.file("/m/", "f", 5)}), Consistency_failure);
    EXPECT_EQ(
        console.out().rfind(
            "is_Node_group_type_dir::operator ()() not all nodes in Node_group has same is_dir\nNode_group:\n", 0),
        0u)
        << console.out();
    EXPECT_EQ(console.err(), "");
  }
  {
    Captured_console console;
    EXPECT_THROW(
        be_sure_all_Nodes_have_same_size_and_return_it(Node_group{n.file("/s/", "a", 5), n.file("/s/", "b", 6)}),
        Consistency_failure);
    EXPECT_EQ(console.err().rfind(
                  "be_sure_all_Nodes_have_same_size_and_return_it check failed. all nodes:\nNode_group:\n", 0),
              0u)
        << console.err();
  }
}

}  // namespace
