// The three uniqueness passes: which nodes end with which flag, and which
// digests (and so which file reads) each pass costs.
#include "passes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/node_tree.h"
#include "support/test_support.h"

namespace {

// "s", "p", "f" for the one flag a pass set, "-" for none, "several" when
// more than one is set.
std::string flag_of(const Node& node) {
  const int count = node.size_unique + node.partial_hash_unique + node.full_hash_unique;
  if (count > 1) return "several";
  if (node.size_unique) return "s";
  if (node.partial_hash_unique) return "p";
  if (node.full_hash_unique) return "f";
  return "-";
}

// "" , "p", "f" or "pf": which digests the node holds.
std::string memos_of(const Node& node) {
  std::string memos;
  if (!node.memoized_partial_hash.empty()) memos += "p";
  if (!node.memoized_full_hash.empty()) memos += "f";
  return memos;
}

// Which memo records the file got on disk, in the same form.
std::string records_of(const std::string& path) {
  std::string records;
  if (get_xattr(path, part_attr) != "<absent>") records += "p";
  if (get_xattr(path, full_attr) != "<absent>") records += "f";
  return records;
}

void run_passes(Node& root) {
  mark_unique_sizes(root);
  mark_unique_partial_hashes(root);
  mark_unique_full_hashes(root);
}

struct Expected {
  std::string path;  // below the starting directory S; "" for S itself
  std::string flag;
  std::string memos;  // the digests computed: "p", "pf" or ""
};

struct Case {
  std::string what;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> removed_after_scan;
  std::vector<Expected> expected;
};

TEST(UniquenessPasses, FlagsAndDigestsOfEachNode) {
  const std::string head = random_bytes(512, 1);
  const std::string tail = random_bytes(512, 2);
  const Case cases[] = {
      {"two files of different sizes: everything is unique by size, nothing is read",
       {{"a", "abc"}, {"b", "abcde"}},
       {},
       {{"", "s", ""}, {"a", "s", ""}, {"b", "s", ""}}},
      {"equal sizes, different heads: unique by partial digest, no full digest",
       {{"a", random_bytes(600, 3)}, {"b", random_bytes(600, 4)}},
       {},
       {{"", "s", ""}, {"a", "p", "p"}, {"b", "p", "p"}}},
      {"equal partial digests, different middles: unique by full digest",
       {{"a", head + random_bytes(976, 5) + tail}, {"b", head + random_bytes(976, 6) + tail}},
       {},
       {{"", "s", ""}, {"a", "f", "pf"}, {"b", "f", "pf"}}},
      {"a directory holding one file shares its size, not its partial digest",
       {{"f", "content"}},
       {},
       {{"", "p", "p"}, {"f", "p", "p"}}},
      {"empty files share size and digests and stay unmarked",
       {{"e1", ""}, {"e2", ""}},
       {},
       {{"", "p", "p"}, {"e1", "-", "pf"}, {"e2", "-", "pf"}}},
      {"a file that cannot be read gets no digest and no flag, and is not asked again",
       {{"a", "zz"}, {"b", "zz"}, {"c", "zz"}},
       {"c"},
       {{"", "s", ""}, {"a", "-", "pf"}, {"b", "-", "pf"}, {"c", "-", ""}}},
      {"a directory competes with files of its size and digest",
       {{"d/x", "1234"}, {"y", "1234"}},
       {},
       {{"", "s", ""}, {"d/", "p", "p"}, {"d/x", "-", "pf"}, {"y", "-", "pf"}}},
      {"the files of a directory unique by size still take part",
       {{"u/k", "kk"}, {"u/l", "kk"}, {"m", "kk"}, {"o", "kk"}},
       {},
       {{"", "s", ""}, {"u/", "s", ""}, {"u/k", "-", "pf"}, {"u/l", "-", "pf"}, {"m", "-", "pf"}, {"o", "-", "pf"}}},
      {"a directory holding a file unique by size gets no digest and no flag",
       {{"d/big", random_bytes(700, 7)}, {"d/x", "xy"}, {"e", random_bytes(702, 8)}, {"y", "xy"}},
       {},
       {{"", "s", ""}, {"d/", "-", ""}, {"d/big", "s", ""}, {"d/x", "-", "pf"}, {"e", "p", "p"}, {"y", "-", "pf"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Temp_dir dir;
    for (const auto& [name, content] : c.files) dir.write("S/" + name, content);
    age_files(dir);
    Tree root = make_root();
    add_starting_dir(*root, dir / "S/");
    for (const std::string& name : c.removed_after_scan) std::filesystem::remove(dir / ("S/" + name));
    Captured_console console;
    run_passes(*root);
    EXPECT_EQ(flag_of(*root), "-");
    EXPECT_EQ(memos_of(*root), "");
    for (const Expected& e : c.expected) {
      const std::string path = dir / ("S/" + e.path);
      const Node& node = find(*root, path);
      EXPECT_EQ(flag_of(node), e.flag) << e.path;
      // The partial digests are let go once their pass is done.
      std::string held = e.memos;
      std::erase(held, 'p');
      EXPECT_EQ(memos_of(node), held) << e.path;
      // A file is read for exactly the digests it got: a file marked by a
      // cheaper pass has no record of a dearer digest.
      if (!node.is_dir) {
        EXPECT_EQ(records_of(path), e.memos) << e.path;
      }
    }
    if (c.removed_after_scan.empty()) {
      EXPECT_EQ(console.err(), "");
    } else {
      EXPECT_EQ(console.err(),
                "partial_SHA512_of_file() can't open file " + dir.path() + "S/c No such file or directory\n");
    }
    EXPECT_EQ(console.out(), "");
  }
}

TEST(UniquenessPasses, EachPassComputesOnlyItsOwnDigest) {
  const std::string head = random_bytes(512, 1);
  const std::string tail = random_bytes(512, 2);
  Temp_dir dir;
  dir.write("S/a", random_bytes(600, 3));
  dir.write("S/b", random_bytes(600, 4));
  dir.write("S/c", head + random_bytes(976, 5) + tail);
  dir.write("S/d", head + random_bytes(976, 6) + tail);
  dir.write("S/e", "zz");
  dir.write("S/f", "zz");
  dir.write("S/g", "lonely size");
  age_files(dir);
  Tree root = make_root();
  Node& s = add_starting_dir(*root, dir / "S/");
  const auto node = [&](const char* name) -> Node& { return find(*root, dir / "S/" + name); };
  const char* const files[] = {"a", "b", "c", "d", "e", "f", "g"};
  const auto state = [&] {
    std::string text = flag_of(s) + memos_of(s);
    for (const char* name : files) text += std::string(" ") + name + ":" + flag_of(node(name)) + memos_of(node(name));
    return text;
  };
  const auto records = [&] {
    std::string text;
    for (const char* name : files) text += std::string(" ") + name + ":" + records_of(dir / "S/" + name);
    return text;
  };

  mark_unique_sizes(*root);
  EXPECT_EQ(state(), "s a:- b:- c:- d:- e:- f:- g:s");
  EXPECT_EQ(records(), " a: b: c: d: e: f: g:");

  mark_unique_partial_hashes(*root);
  // Each holds no partial digest once the pass is done with them.
  EXPECT_EQ(state(), "s a:p b:p c:- d:- e:- f:- g:s");
  EXPECT_EQ(records(), " a:p b:p c:p d:p e:p f:p g:");

  mark_unique_full_hashes(*root);
  EXPECT_EQ(state(), "s a:p b:p c:ff d:ff e:-f f:-f g:s");
  EXPECT_EQ(records(), " a:p b:p c:pf d:pf e:pf f:pf g:");
  EXPECT_EQ(node("e").memoized_full_hash, reference_sha512("zz"));
}

TEST(UniquenessPasses, EqualStartingDirectoriesTakePartLikeAnyOther) {
  Temp_dir dir;
  dir.write("A/f", "same");
  dir.write("A/sub/g", "deeper");
  dir.write("B/renamed", "same");
  dir.write("B/other/h", "deeper");
  dir.write("C/x", "different content");
  Tree root = make_root();
  Node& a = add_starting_dir(*root, dir / "A/");
  Node& b = add_starting_dir(*root, dir / "B/");
  Node& c = add_starting_dir(*root, dir / "C/");
  Captured_console console;
  run_passes(*root);
  EXPECT_EQ(flag_of(*root), "-");
  EXPECT_EQ(flag_of(a), "-");
  EXPECT_EQ(flag_of(b), "-");
  EXPECT_EQ(a.memoized_full_hash, b.memoized_full_hash);
  // C and its one file share a size; their partial digests tell them apart.
  EXPECT_EQ(flag_of(c), "p");
  EXPECT_EQ(flag_of(find(*root, dir / "C/x")), "p");
  EXPECT_EQ(flag_of(find(*root, dir / "A/sub/")), "-");
  EXPECT_EQ(flag_of(find(*root, dir / "B/other/h")), "-");
  EXPECT_TRUE(root->memoized_partial_hash.empty());
  EXPECT_TRUE(root->memoized_full_hash.empty());
  EXPECT_EQ(console.err(), "");
}

TEST(UniquenessPasses, FreshMemoSparesTheRead) {
  // A second run over the same files takes every digest from the memo: change
  // the contents behind the kept times and the flags come out as before.
  Temp_dir dir;
  const std::string head = random_bytes(512, 1);
  const std::string tail = random_bytes(512, 2);
  dir.write("S/c", head + random_bytes(976, 5) + tail);
  dir.write("S/d", head + random_bytes(976, 6) + tail);
  age_files(dir);
  {
    Tree root = make_root();
    add_starting_dir(*root, dir / "S/");
    run_passes(*root);
    EXPECT_EQ(flag_of(find(*root, dir / "S/c")), "f");
  }
  const long long c_time = mtime_ns(dir / "S/c");
  const long long d_time = mtime_ns(dir / "S/d");
  // Now equal in content, but the records say otherwise.
  const std::string same = head + random_bytes(976, 9) + tail;
  dir.write("S/c", same);
  dir.write("S/d", same);
  set_mtime(dir / "S/c", c_time / 1000000000, static_cast<long>(c_time % 1000000000));
  set_mtime(dir / "S/d", d_time / 1000000000, static_cast<long>(d_time % 1000000000));
  Tree root = make_root();
  add_starting_dir(*root, dir / "S/");
  run_passes(*root);
  EXPECT_EQ(flag_of(find(*root, dir / "S/c")), "f");
  EXPECT_EQ(flag_of(find(*root, dir / "S/d")), "f");
}

}  // namespace
