// The tree walks that gather nodes by size or digest: who is let in, under
// which key, and which digests they cause to be computed.
#include "collections.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "support/node_tree.h"
#include "support/test_support.h"

namespace {

std::string sha(const std::string& bytes) { return reference_sha512(bytes); }

// A walk's list as a map from key to the nodes of the key. Each key must
// form one run, and the runs must come in ascending key order.
template <typename Key, typename Key_of>
std::map<Key, Node_group> as_groups(const Node_list& list, const Key_of& key_of) {
  std::map<Key, Node_group> groups;
  const Key* last = nullptr;
  for_each_run(list, [&](std::span<Node* const> run) {
    const Key key = key_of(*run.front());
    if (last != nullptr) {
      EXPECT_LT(*last, key) << "runs out of order or one key split in two";
    }
    auto& group = groups[key];
    for (Node* node : run) {
      EXPECT_EQ(key_of(*node), key);
      group.insert(node);
    }
    last = &groups.find(key)->first;
  });
  return groups;
}

using Node_groups_by_size = std::map<std::uint64_t, Node_group>;
using Node_groups_by_hash = std::map<std::string, Node_group>;

Node_groups_by_size by_size(const Node_list& list) {
  EXPECT_EQ(list.key, Node_key::size);
  return as_groups<std::uint64_t>(list, [](const Node& node) { return node.size; });
}

Node_groups_by_hash by_hash(const Node_list& list) {
  EXPECT_NE(list.key, Node_key::size);
  return as_groups<std::string>(list, [&](const Node& node) {
    return (list.key == Node_key::full_hash ? node.memoized_full_hash : node.memoized_partial_hash).text();
  });
}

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
  const Node_groups_by_size groups = by_size(collect_by_size(*root));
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
  const Node_groups_by_size groups = by_size(collect_by_size(*root));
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
  const Node_groups_by_hash groups = by_hash(collect_by_partial_hash(*root));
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
  const Node_groups_by_hash groups = by_hash(collect_by_partial_hash(*root));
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
  const Node_groups_by_hash groups = by_hash(collect_by_full_hash(*root_));
  const Node_groups_by_hash expected{
      {sha("dup"), {a_, b_, c_}},
      {sha("qq"), {q_}},
      {sha(sha("dup")), {t_}},
  };
  EXPECT_EQ(groups, expected);
  expect_p_never_read();
}

TEST_F(FullHashWalks, NonUniqueWalkLeavesOutEveryMarkedNode) {
  const Node_groups_by_hash groups = by_hash(collect_non_unique_by_full_hash(*root_));
  const Node_groups_by_hash expected{
      {sha("dup"), {a_, b_, c_}},
      {sha(sha("dup")), {t_}},
  };
  EXPECT_EQ(groups, expected);
  expect_p_never_read();
}

TEST_F(FullHashWalks, FilesWalkTakesFilesOnlyButDescendsIntoEveryDirectory) {
  const Node_groups_by_hash groups = by_hash(collect_files_by_full_hash(*root_));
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
    const Node_groups_by_hash groups =
        by_hash(files_only ? collect_files_by_full_hash(*root_) : collect_non_unique_by_full_hash(*root_));
    EXPECT_EQ(groups, (Node_groups_by_hash{{sha("dup"), {a_, b_, c_}}})) << files_only;
  }
}

TEST_F(FullHashWalks, PrunedDirectoryHidesWhatWasBelowIt) {
  // T keeps its digest and flags, but its children are detached.
  ASSERT_TRUE(t_->calc_full_hash());
  t_->detach_children();
  const Node_groups_by_hash non_unique = by_hash(collect_non_unique_by_full_hash(*root_));
  EXPECT_EQ(non_unique, (Node_groups_by_hash{{sha("dup"), {a_, b_}}, {sha(sha("dup")), {t_}}}));
  const Node_groups_by_hash files = by_hash(collect_files_by_full_hash(*root_));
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
    const Node_groups_by_hash groups = by_hash(collect_by_partial_hash(*root));
    EXPECT_EQ(groups, (Node_groups_by_hash{{sha("zz"), {&a}}}));
    // Asked on S's account and on its own, said once.
    EXPECT_EQ(console.err(),
              "partial_SHA512_of_file() can't open file " + dir.path() + "S/gone No such file or directory\n");
  }
  // Back again, it is still left out: the run no longer trusts the name.
  dir.write("S/gone", "zz");
  {
    Captured_console console;
    const Node_groups_by_hash groups = by_hash(collect_non_unique_by_full_hash(*root));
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

}  // namespace
