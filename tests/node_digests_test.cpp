// Node digests: a file's from its content, a directory's from the sorted
// digest texts of its children, a child directory's text behind a '/'.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "node.h"
#include "support/node_tree.h"
#include "support/test_support.h"

namespace {

Tree scan_tree(const std::string& path) {
  Tree tree(new Node(nullptr, path));
  EXPECT_TRUE(tree->scan()) << path;
  return tree;
}

// The child file or directory called `name`.
Node& child(const Node& dir, const std::string& name) {
  for (Node* node : dir.children()) {
    const bool match = node->is_dir ? node->dir_name() == dir.dir_name() + name + "/" : node->file_name() == name;
    if (match) return *node;
  }
  throw std::runtime_error("no child " + name + " in " + dir.dir_name());
}

std::string partial_input(const std::string& content) {
  if (content.size() <= 512) return content;
  return content.substr(0, 512) + content.substr(content.size() - 512);
}

// The digest of a directory whose children have these texts (a child
// directory's already behind its '/').
std::string composed(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  std::string input;
  for (const std::string& text : texts) input += text;
  return reference_sha512(input);
}

// A child directory's digest text as its parent composes it.
std::string marked(const std::string& digest) { return std::string(1, '/').append(digest); }

std::string current_dir() {
  char buffer[4096];
  return getcwd(buffer, sizeof(buffer)) ? std::string(buffer) : std::string();
}

TEST(NodeDigests, EqualContentsUnderDifferentNamesDigestAlike) {
  Temp_dir dir;
  const std::string big = random_bytes(3000, 11);
  dir.write("A/x", "hello");
  dir.write("A/y", big);
  dir.write("A/sub/z", "zz");
  dir.write("B/renamed", "hello");
  dir.write("B/also renamed", big);
  dir.write("B/other/w", "zz");
  // One byte differs deep down.
  dir.write("C/x", "hello");
  dir.write("C/y", big);
  dir.write("C/sub/z", "zy");
  Tree top = scan_tree(dir.path());
  Node& a = child(*top, "A");
  Node& b = child(*top, "B");
  Node& c = child(*top, "C");
  for (Node* node : {&a, &b, &c}) {
    ASSERT_TRUE(node->calc_partial_hash());
    ASSERT_TRUE(node->calc_full_hash());
  }
  EXPECT_EQ(a.memoized_partial_hash, b.memoized_partial_hash);
  EXPECT_EQ(a.memoized_full_hash, b.memoized_full_hash);
  EXPECT_NE(a.memoized_partial_hash, c.memoized_partial_hash);
  EXPECT_NE(a.memoized_full_hash, c.memoized_full_hash);
  // Every file below was digested and memoized on the way.
  EXPECT_EQ(child(a, "y").memoized_full_hash, reference_sha512(big));
  EXPECT_EQ(child(a, "y").memoized_partial_hash, reference_sha512(partial_input(big)));
  EXPECT_EQ(child(child(a, "sub"), "z").memoized_full_hash, reference_sha512("zz"));
}

TEST(NodeDigests, DirectoryDigestsTheMultisetOfItsChildren) {
  Temp_dir dir;
  dir.write("one/f", "copy");
  dir.write("two/f", "copy");
  dir.write("two/g", "copy");
  dir.write("solo/data", random_bytes(2000, 4));
  dir.make_dir("empty1");
  dir.make_dir("empty2");
  Tree top = scan_tree(dir.path());
  for (const char* name : {"one", "two", "solo", "empty1", "empty2"}) {
    ASSERT_TRUE(child(*top, name).calc_partial_hash()) << name;
    ASSERT_TRUE(child(*top, name).calc_full_hash()) << name;
  }
  const std::string copy = reference_sha512("copy");
  // One copy against two: the digest is counted as often as it occurs.
  EXPECT_EQ(child(*top, "one").memoized_full_hash, reference_sha512(copy));
  EXPECT_EQ(child(*top, "two").memoized_full_hash, reference_sha512(copy + copy));
  EXPECT_EQ(child(*top, "two").memoized_partial_hash, reference_sha512(copy + copy));
  EXPECT_NE(child(*top, "one").memoized_full_hash, child(*top, "two").memoized_full_hash);
  // Empty directories: the digest of the empty message.
  for (const char* name : {"empty1", "empty2"}) {
    EXPECT_EQ(child(*top, name).memoized_partial_hash, reference_sha512("")) << name;
    EXPECT_EQ(child(*top, name).memoized_full_hash, reference_sha512("")) << name;
  }
  // One file: the digest of the file's digest text, not the file's own.
  const Node& solo = child(*top, "solo");
  const Node& data = child(solo, "data");
  const std::string content = random_bytes(2000, 4);
  EXPECT_EQ(data.memoized_full_hash, reference_sha512(content));
  EXPECT_EQ(solo.memoized_full_hash, reference_sha512(reference_sha512(content)));
  EXPECT_EQ(solo.memoized_partial_hash, reference_sha512(reference_sha512(partial_input(content))));
  EXPECT_NE(solo.memoized_full_hash, data.memoized_full_hash);
}

TEST(NodeDigests, ChildDirectoryTextIsMarked) {
  Temp_dir dir;
  dir.make_dir("P/E");
  dir.write("Q/E/f", "f");
  dir.write("M/a", "a");
  dir.write("M/S/b", "b");
  Tree top = scan_tree(dir.path());
  for (const char* name : {"P", "Q", "M"}) ASSERT_TRUE(child(*top, name).calc_full_hash()) << name;
  const std::string empty = reference_sha512("");
  EXPECT_EQ(child(*top, "P").memoized_full_hash, reference_sha512(marked(empty)));
  EXPECT_EQ(child(*top, "Q").memoized_full_hash, reference_sha512(marked(reference_sha512(reference_sha512("f")))));
  // '/' orders before every hexadecimal digit.
  EXPECT_EQ(child(*top, "M").memoized_full_hash,
            reference_sha512(marked(reference_sha512(reference_sha512("b"))) + reference_sha512("a")));
}

TEST(NodeDigests, DirectoryIsNotMistakenForAFileHoldingItsDigestInput) {
  // D holds Y, so D's digest input is the digest text of Y; X holds exactly
  // those 128 bytes. D and X get equal digests (and sizes), but a directory
  // holding D must not equal a directory holding X.
  Temp_dir dir;
  const std::string y = random_bytes(128, 8);
  dir.write("P1/D/Y", y);
  dir.write("P2/X", reference_sha512(y));
  Tree top = scan_tree(dir.path());
  Node& p1 = child(*top, "P1");
  Node& p2 = child(*top, "P2");
  ASSERT_TRUE(p1.calc_partial_hash());
  ASSERT_TRUE(p2.calc_partial_hash());
  ASSERT_TRUE(p1.calc_full_hash());
  ASSERT_TRUE(p2.calc_full_hash());
  EXPECT_EQ(p1.size, p2.size);
  EXPECT_EQ(child(p1, "D").memoized_full_hash, child(p2, "X").memoized_full_hash);
  EXPECT_NE(p1.memoized_full_hash, p2.memoized_full_hash);
  EXPECT_NE(p1.memoized_partial_hash, p2.memoized_partial_hash);
}

TEST(NodeDigests, CompositionSortsChildTextsWhateverTheChildOrder) {
  // Children with known digests: composed from the memos alone.
  const std::string a(128, 'a');
  const std::string b = std::string(64, '0') + std::string(64, 'e');
  const std::string c = std::string(127, 'c') + "1";
  Tree dir(new Node(nullptr, "/nowhere/at/all/"));
  const auto add = [&](Node* node, const std::string& digest) {
    node->memoized_partial_hash = digest;
    node->memoized_full_hash = digest;
    dir->add_child(node);
  };
  add(new Node(*dir.get(), "f1"), a);
  add(new Node(*dir.get(), "f2"), b);
  add(new Node(*dir.get(), "f3"), a);
  add(new Node(dir.get(), "/nowhere/at/all/sub/"), c);
  add(new Node(dir.get(), "/nowhere/at/all/sub2/"), a);
  const std::string expected = composed({a, b, a, marked(c), marked(a)});
  EXPECT_EQ(expected, reference_sha512("/" + a + "/" + c + b + a + a));
  ASSERT_TRUE(dir->calc_partial_hash());
  ASSERT_TRUE(dir->calc_full_hash());
  EXPECT_EQ(dir->memoized_partial_hash, expected);
  EXPECT_EQ(dir->memoized_full_hash, expected);
}

TEST(NodeDigests, SizeUniqueFileLeavesItsDirectoriesWithoutDigest) {
  Temp_dir dir;
  dir.write("T/M/f", "unique");
  dir.write("T/M/g", "other");
  dir.write("T/h", "third");
  Tree top = scan_tree(dir.path());
  Node& t = child(*top, "T");
  Node& m = child(t, "M");
  Node& f = child(m, "f");
  f.size_unique = true;
  Captured_console console;
  for (Node* node : {top.get(), &t, &m, &f}) {
    EXPECT_FALSE(node->calc_partial_hash()) << node->get_full_name();
    EXPECT_FALSE(node->calc_full_hash()) << node->get_full_name();
    EXPECT_TRUE(node->memoized_partial_hash.empty()) << node->get_full_name();
    EXPECT_TRUE(node->memoized_full_hash.empty()) << node->get_full_name();
  }
  // Never read, so never memoized on disk either.
  EXPECT_EQ(get_xattr(dir / "T/M/f", part_attr), "<absent>");
  EXPECT_EQ(get_xattr(dir / "T/M/f", full_attr), "<absent>");
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(console.err(), "");
}

TEST(NodeDigests, PartialHashUniqueFileHasNoFullDigest) {
  Temp_dir dir;
  const std::string content = random_bytes(1500, 21);
  dir.write("D/f", content);
  Tree top = scan_tree(dir.path());
  Node& d = child(*top, "D");
  Node& f = child(d, "f");
  ASSERT_TRUE(f.calc_partial_hash());
  f.partial_hash_unique = true;
  EXPECT_FALSE(f.calc_full_hash());
  EXPECT_FALSE(d.calc_full_hash());
  EXPECT_TRUE(f.memoized_full_hash.empty());
  EXPECT_TRUE(d.memoized_full_hash.empty());
  EXPECT_EQ(get_xattr(dir / "D/f", full_attr), "<absent>");
  // The partial digest is still there, from the node's memo.
  EXPECT_TRUE(f.calc_partial_hash());
  EXPECT_EQ(f.memoized_partial_hash, reference_sha512(partial_input(content)));
  EXPECT_TRUE(d.calc_partial_hash());
  EXPECT_EQ(d.memoized_partial_hash, reference_sha512(f.memoized_partial_hash));
}

TEST(NodeDigests, FlagsOnlyStopFiles) {
  // A directory's own flags are not tested, nor is full_hash_unique.
  Temp_dir dir;
  dir.write("D/f", "content");
  Tree top = scan_tree(dir.path());
  Node& d = child(*top, "D");
  Node& f = child(d, "f");
  d.size_unique = true;
  d.partial_hash_unique = true;
  f.full_hash_unique = true;
  ASSERT_TRUE(d.calc_partial_hash());
  ASSERT_TRUE(d.calc_full_hash());
  EXPECT_EQ(f.memoized_full_hash, reference_sha512("content"));
  EXPECT_EQ(d.memoized_full_hash, reference_sha512(reference_sha512("content")));
}

TEST(NodeDigests, MemoizedNodeAnswersWithoutTouchingTheDisk) {
  Temp_dir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const std::string partial(128, 'b');
  const std::string full(128, 'c');
  // A file in a directory that does not exist, with every flag that would
  // stop a computation.
  Node file_dir(nullptr, "/no/such/directory/");
  Node file(file_dir, "missing");
  file.size_unique = true;
  file.partial_hash_unique = true;
  file.memoized_partial_hash = partial;
  file.memoized_full_hash = full;
  // A directory whose only child could give no digest at all.
  Tree d(new Node(nullptr, "/no/such/directory/"));
  Node* stuck = new Node(*d.get(), "missing");
  stuck->size_unique = true;
  d->add_child(stuck);
  d->memoized_partial_hash = partial;
  d->memoized_full_hash = full;
  Captured_console console;
  for (Node* node : {&file, d.get()}) {
    EXPECT_TRUE(node->calc_partial_hash());
    EXPECT_TRUE(node->calc_full_hash());
    EXPECT_EQ(node->memoized_partial_hash, partial);
    EXPECT_EQ(node->memoized_full_hash, full);
  }
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(console.err(), "");
  EXPECT_EQ(current_dir() + "/", dir.path());
}

TEST(NodeDigests, DigestIsComputedOncePerRun) {
  Temp_dir dir;
  dir.write("f", "first");
  Tree top = scan_tree(dir.path());
  Node& f = child(*top, "f");
  ASSERT_TRUE(f.calc_full_hash());
  ASSERT_TRUE(f.calc_partial_hash());
  dir.write("f", "second, longer");
  set_mtime(dir / "f", 1234567890, 0);
  EXPECT_TRUE(f.calc_full_hash());
  EXPECT_TRUE(f.calc_partial_hash());
  EXPECT_EQ(f.memoized_full_hash, reference_sha512("first"));
  EXPECT_EQ(f.memoized_partial_hash, reference_sha512("first"));
  // A node of a new run reads the changed file.
  Tree again = scan_tree(dir.path());
  ASSERT_TRUE(child(*again, "f").calc_full_hash());
  EXPECT_EQ(child(*again, "f").memoized_full_hash, reference_sha512("second, longer"));
}

TEST(NodeDigests, DigestsLeaveTheWorkingDirectoryAlone) {
  Temp_dir dir;
  dir.write("deep/er/f", "x");
  dir.write("other/g", "y");
  Tree top = scan_tree(dir.path());
  const std::string before = current_dir();
  ASSERT_TRUE(top->calc_partial_hash());
  ASSERT_TRUE(top->calc_full_hash());
  EXPECT_EQ(current_dir(), before);
}

TEST(NodeDigests, FileWhoseDirectoryVanishedHasNoDigestAndIsSaidOnce) {
  Temp_dir dir;
  dir.write("A/f", "one");
  dir.write("B/f", "two");
  Tree top = scan_tree(dir.path());
  Node& a = child(*top, "A");
  Node& f = child(a, "f");
  std::filesystem::remove_all(dir / "A");
  {
    Captured_console console;
    EXPECT_FALSE(f.calc_full_hash());
    EXPECT_FALSE(f.calc_partial_hash());
    EXPECT_FALSE(a.calc_full_hash());
    EXPECT_FALSE(top->calc_full_hash());
    EXPECT_TRUE(f.memoized_full_hash.empty());
    EXPECT_TRUE(a.memoized_full_hash.empty());
    EXPECT_TRUE(top->memoized_full_hash.empty());
    EXPECT_EQ(console.err(), "opendir() failed for " + dir.path() + "A/: No such file or directory\n");
    EXPECT_EQ(console.out(), "");
  }
  // B is read all the same.
  EXPECT_EQ(child(child(*top, "B"), "f").memoized_full_hash, reference_sha512("two"));
  // A new A is not the directory the scan saw: it stays out for this run.
  dir.write("A/f", "one");
  Captured_console console;
  EXPECT_FALSE(a.calc_full_hash());
  EXPECT_EQ(console.err(), "");
}

TEST(NodeDigests, DirectoryReplacedByALinkIsNotFollowed) {
  // A is swapped for a link to a directory outside the tree that holds a
  // file of the same name: nothing outside is read or tagged.
  Temp_dir dir;
  dir.write("tree/A/f", "inside");
  dir.write("outside/f", "outside");
  Tree top = scan_tree(dir / "tree/");
  Node& f = child(child(*top, "A"), "f");
  std::filesystem::remove_all(dir / "tree/A");
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "tree/A").c_str()), 0);
  Captured_console console;
  EXPECT_FALSE(f.calc_partial_hash());
  EXPECT_FALSE(f.calc_full_hash());
  EXPECT_EQ(console.err(), "changed during the run, left out: " + dir.path() + "tree/A/\n");
  EXPECT_EQ(get_xattr(dir / "outside/f", part_attr), "<absent>");
  EXPECT_EQ(get_xattr(dir / "outside/f", full_attr), "<absent>");
}

TEST(NodeDigests, DirectoryRenamedAndReplacedIsNotReadUnderItsOldName) {
  // A is moved away and a new A put in its place: neither the new A/f (not
  // the file the scan saw) nor the moved one (no longer at the name the
  // report would give) is read.
  Temp_dir dir;
  dir.write("A/f", "old");
  Tree top = scan_tree(dir.path());
  Node& f = child(child(*top, "A"), "f");
  std::filesystem::rename(dir / "A", dir / "moved");
  dir.write("A/f", "new");
  Captured_console console;
  EXPECT_FALSE(f.calc_full_hash());
  EXPECT_EQ(console.err(), "changed during the run, left out: " + dir.path() + "A/\n");
  EXPECT_EQ(get_xattr(dir / "moved/f", full_attr), "<absent>");
  EXPECT_EQ(get_xattr(dir / "A/f", full_attr), "<absent>");
}

}  // namespace
