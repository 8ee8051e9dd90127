// The tree walks that gather nodes by size or digest: who is let in, under
// which key, and which digests they cause to be computed.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "node.h"
#include "support/node_tree.h"
#include "support/test_support.h"

namespace {

std::string sha(const std::string& bytes) { return reference_sha512(bytes); }

TEST(CollectBySize, EveryNodeButTheRootBySize) {
  Temp_dir dir;
  dir.write("S/f", "12345");
  dir.write("S/g", "123");
  dir.make_dir("S/E");
  dir.write("T/h", "12345678");
  Tree root = make_root();
  Node& s = add_starting_dir(*root, dir / "S/");
  Node& t = add_starting_dir(*root, dir / "T/");
  Node* failed = nullptr;
  {
    Captured_console console;
    failed = &add_starting_dir(*root, dir / "missing/");
    EXPECT_NE(console.err(), "");
  }
  Node_groups_by_size groups;
  root->collect_by_size(groups);
  const Node_groups_by_size expected{
      // The root's size is 0 too, yet it is in no entry.
      {0, {&find(*root, dir / "S/E/"), failed}},
      {3, {&find(*root, dir / "S/g")}},
      {5, {&find(*root, dir / "S/f")}},
      // A file and directories of one size share an entry.
      {8, {&s, &t, &find(*root, dir / "T/h")}},
  };
  EXPECT_EQ(groups, expected);
  // Sizes cost no digest.
  for (const auto& entry : groups) {
    for (const Node* node : entry.second) {
      EXPECT_TRUE(node->memoized_partial_hash.empty());
      EXPECT_TRUE(node->memoized_full_hash.empty());
    }
  }
  EXPECT_EQ(get_xattr(dir / "S/f", part_attr), "<absent>");
}

TEST(CollectBySize, FlagsDoNotMatter) {
  Temp_dir dir;
  dir.write("S/f", "12");
  Tree root = make_root();
  Node& s = add_starting_dir(*root, dir / "S/");
  Node& f = find(*root, dir / "S/f");
  f.size_unique = true;
  s.partial_hash_unique = true;
  s.full_hash_unique = true;
  Node_groups_by_size groups;
  root->collect_by_size(groups);
  EXPECT_EQ(groups, (Node_groups_by_size{{2, {&s, &f}}}));
}

TEST(CollectByPartialHash, LeavesOutSizeUniqueNodesAndWhatHoldsThem) {
  Temp_dir dir;
  dir.write("S/u", "unique!!");
  dir.write("S/a", "dup");
  dir.write("S/b", "dup");
  dir.write("D/x", "xx");
  Tree root = make_root();
  Node& s = add_starting_dir(*root, dir / "S/");
  Node& d = add_starting_dir(*root, dir / "D/");
  Node& u = find(*root, dir / "S/u");
  u.size_unique = true;
  // A directory left out by its own flag is still walked into.
  d.size_unique = true;
  Captured_console console;
  Node_groups_by_hash groups;
  root->collect_by_partial_hash(groups);
  const Node_groups_by_hash expected{
      {sha("dup"), {&find(*root, dir / "S/a"), &find(*root, dir / "S/b")}},
      {sha("xx"), {&find(*root, dir / "D/x")}},
  };
  EXPECT_EQ(groups, expected);
  EXPECT_TRUE(u.memoized_partial_hash.empty());
  EXPECT_TRUE(s.memoized_partial_hash.empty());
  EXPECT_TRUE(d.memoized_partial_hash.empty());
  EXPECT_TRUE(root->memoized_partial_hash.empty());
  EXPECT_EQ(get_xattr(dir / "S/u", part_attr), "<absent>");
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(console.err(), "");
}

TEST(CollectByPartialHash, RootIsNeverAskedForItsDigest) {
  Temp_dir dir;
  dir.write("S/a", "a");
  dir.make_dir("S/E");
  Tree root = make_root();
  Node& s = add_starting_dir(*root, dir / "S/");
  Node_groups_by_hash groups;
  root->collect_by_partial_hash(groups);
  const Node_groups_by_hash expected{
      {sha(""), {&find(*root, dir / "S/E/")}},
      {sha("a"), {&find(*root, dir / "S/a")}},
      {sha(std::string(1, '/').append(sha("")).append(sha("a"))), {&s}},
  };
  EXPECT_EQ(groups, expected);
  EXPECT_TRUE(root->memoized_partial_hash.empty());
  EXPECT_TRUE(root->memoized_full_hash.empty());
  // The partial walk computes no full digest.
  EXPECT_TRUE(find(*root, dir / "S/a").memoized_full_hash.empty());
  EXPECT_EQ(get_xattr(dir / "S/a", full_attr), "<absent>");
}

// Two starting directories: S holds two equal files, a file that is
// partial_hash_unique and one that is full_hash_unique; T holds one more copy
// of the equal files.
class FullHashWalks : public testing::Test {
 protected:
  void SetUp() override {
    dir_.write("S/a", "dup");
    dir_.write("S/b", "dup");
    dir_.write("S/p", "partial unique");
    dir_.write("S/q", "qq");
    dir_.write("T/c", "dup");
    root_ = make_root();
    s_ = &add_starting_dir(*root_, dir_ / "S/");
    t_ = &add_starting_dir(*root_, dir_ / "T/");
    a_ = &find(*root_, dir_ / "S/a");
    b_ = &find(*root_, dir_ / "S/b");
    c_ = &find(*root_, dir_ / "T/c");
    p_ = &find(*root_, dir_ / "S/p");
    q_ = &find(*root_, dir_ / "S/q");
    p_->partial_hash_unique = true;
    q_->full_hash_unique = true;
  }

  void expect_p_never_read() {
    EXPECT_TRUE(p_->memoized_full_hash.empty());
    EXPECT_TRUE(s_->memoized_full_hash.empty());
    EXPECT_EQ(get_xattr(dir_ / "S/p", full_attr), "<absent>");
  }

  Temp_dir dir_;
  Tree root_;
  Node *s_, *t_, *a_, *b_, *c_, *p_, *q_;
};

TEST_F(FullHashWalks, CollectByFullHashKeepsFullHashUniqueNodes) {
  Node_groups_by_hash groups;
  root_->collect_by_full_hash(groups);
  const Node_groups_by_hash expected{
      {sha("dup"), {a_, b_, c_}},
      {sha("qq"), {q_}},
      {sha(sha("dup")), {t_}},
  };
  EXPECT_EQ(groups, expected);
  expect_p_never_read();
}

TEST_F(FullHashWalks, NonUniqueWalkLeavesOutEveryMarkedNode) {
  Node_groups_by_hash groups;
  root_->collect_non_unique_by_full_hash(groups);
  const Node_groups_by_hash expected{
      {sha("dup"), {a_, b_, c_}},
      {sha(sha("dup")), {t_}},
  };
  EXPECT_EQ(groups, expected);
  expect_p_never_read();
}

TEST_F(FullHashWalks, FilesWalkTakesFilesOnlyButDescendsIntoEveryDirectory) {
  Node_groups_by_hash groups;
  root_->collect_files_by_full_hash(groups);
  const Node_groups_by_hash expected{{sha("dup"), {a_, b_, c_}}};
  EXPECT_EQ(groups, expected);
  // T is descended into, yet not asked for its own digest.
  EXPECT_TRUE(t_->memoized_full_hash.empty());
  expect_p_never_read();
}

TEST_F(FullHashWalks, MarkedDirectoryIsStillDescended) {
  t_->full_hash_unique = true;
  s_->size_unique = true;
  for (const bool files_only : {false, true}) {
    Node_groups_by_hash groups;
    if (files_only) {
      root_->collect_files_by_full_hash(groups);
    } else {
      root_->collect_non_unique_by_full_hash(groups);
    }
    EXPECT_EQ(groups, (Node_groups_by_hash{{sha("dup"), {a_, b_, c_}}})) << files_only;
  }
}

TEST_F(FullHashWalks, PrunedDirectoryHidesWhatWasBelowIt) {
  // T keeps its digest and flags, but its children are detached.
  ASSERT_TRUE(t_->calc_full_hash());
  t_->detach_children();
  Node_groups_by_hash non_unique;
  root_->collect_non_unique_by_full_hash(non_unique);
  EXPECT_EQ(non_unique, (Node_groups_by_hash{{sha("dup"), {a_, b_}}, {sha(sha("dup")), {t_}}}));
  Node_groups_by_hash files;
  root_->collect_files_by_full_hash(files);
  EXPECT_EQ(files, (Node_groups_by_hash{{sha("dup"), {a_, b_}}}));
  delete c_;
}

TEST(CollectByHash, UnreadableFileIsLeftOutAndSaidOnce) {
  Temp_dir dir;
  dir.write("S/a", "zz");
  dir.write("S/gone", "zz");
  Tree root = make_root();
  Node& s = add_starting_dir(*root, dir / "S/");
  Node& a = find(*root, dir / "S/a");
  Node& gone = find(*root, dir / "S/gone");
  std::filesystem::remove(dir / "S/gone");
  {
    Captured_console console;
    Node_groups_by_hash groups;
    root->collect_by_partial_hash(groups);
    EXPECT_EQ(groups, (Node_groups_by_hash{{sha("zz"), {&a}}}));
    // Asked on S's account and on its own, said once.
    EXPECT_EQ(console.err(),
              "partial_SHA512_of_file() can't open file " + dir.path() + "S/gone No such file or directory\n");
  }
  // Back again, it is still left out: the run no longer trusts the name.
  dir.write("S/gone", "zz");
  {
    Captured_console console;
    Node_groups_by_hash groups;
    root->collect_non_unique_by_full_hash(groups);
    EXPECT_EQ(groups, (Node_groups_by_hash{{sha("zz"), {&a}}}));
    EXPECT_EQ(console.err(), "");
  }
  EXPECT_TRUE(gone.left_out);
  EXPECT_TRUE(gone.memoized_partial_hash.empty());
  EXPECT_TRUE(gone.memoized_full_hash.empty());
  // S was not wholly compared: it has no digest.
  EXPECT_TRUE(s.memoized_full_hash.empty());
  EXPECT_TRUE(s.incomplete);
}

TEST(DigestAccessors, ReturnTheMemoComputingItWhenMissing) {
  Temp_dir dir;
  dir.write("S/f", "content");
  Tree root = make_root();
  Node& s = add_starting_dir(*root, dir / "S/");
  Node& f = find(*root, dir / "S/f");
  EXPECT_EQ(s.get_full_hash(), sha(sha("content")));
  EXPECT_EQ(f.memoized_full_hash, sha("content"));
  EXPECT_EQ(f.get_partial_hash(), sha("content"));
  // A filled memo is returned as it is.
  const std::string stored(128, 'd');
  f.memoized_partial_hash = stored;
  EXPECT_EQ(f.get_partial_hash(), stored);
  std::string copy = f.get_partial_hash();
  copy[0] = 'e';
  EXPECT_EQ(f.memoized_partial_hash, stored);
}

TEST(DigestAccessorsDeathTest, NodeWithoutDigestStopsTheRun) {
  Node dir(nullptr, "/no/such/dir/");
  Node file(dir, "f");
  file.size_unique = true;
  EXPECT_EXIT(file.get_partial_hash(), testing::ExitedWithCode(3), "Assertion failed: 0, file collections\\.cpp");
  EXPECT_EXIT(file.get_full_hash(), testing::ExitedWithCode(3), "Assertion failed: 0, file collections\\.cpp");
}

}  // namespace
