// The node record: construction, full names, interned names and the two
// diagnostic dumps.
#include "node.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace {

const std::string digest_a(128, 'a');
const std::string digest_b = std::string(64, '0') + std::string(64, 'f');

TEST(NodeRecord, ConstructorClearsFlagsSizeAndMemos) {
  struct Case {
    std::string dir_name;
    std::string file_name;
    bool is_dir;
  };
  const Case cases[] = {{"/", "", true}, {"/data/", "", true}, {"/data/", "file.txt", false}};
  Node parent(nullptr, "/data/");
  for (const Case& c : cases) {
    // Build over memory full of set bits, so that a field the constructor
    // leaves alone shows.
    alignas(Node) unsigned char storage[sizeof(Node)];
    std::memset(storage, 0xFF, sizeof(storage));
    Node* node = c.is_dir ? new (storage) Node(nullptr, c.dir_name) : new (storage) Node(parent, c.file_name);
    EXPECT_EQ(node->parent, c.is_dir ? nullptr : &parent);
    EXPECT_EQ(node->dir_name(), c.dir_name);
    EXPECT_EQ(node->file_name(), c.file_name);
    EXPECT_EQ(node->is_dir, c.is_dir);
    EXPECT_FALSE(node->size_unique);
    EXPECT_FALSE(node->partial_hash_unique);
    EXPECT_FALSE(node->full_hash_unique);
    EXPECT_FALSE(node->in_common_files_group);
    EXPECT_EQ(node->size, 0u);
    EXPECT_TRUE(node->memoized_partial_hash.empty());
    EXPECT_TRUE(node->memoized_full_hash.empty());
    EXPECT_TRUE(node->children().empty());
    node->~Node();
  }
}

TEST(NodeRecordDeathTest, DirNameMustEndWithSeparator) {
  const char* const bad_names[] = {"/data", "relative", "/data/x.txt", ""};
  for (const char* name : bad_names) {
    EXPECT_EXIT(Node(nullptr, name), testing::ExitedWithCode(3), "Assertion failed: .*file node\\.cpp")
        << "[" << name << "]";
  }
}

TEST(NodeRecord, FullName) {
  const Node root(nullptr, "/");
  Node dir(const_cast<Node*>(&root), "/data/sub/");
  const Node file(dir, "notes.txt");
  const Node odd_file(dir, "\xff name");
  EXPECT_EQ(root.get_full_name(), "/");
  EXPECT_EQ(dir.get_full_name(), "/data/sub/");
  EXPECT_EQ(file.get_full_name(), "/data/sub/notes.txt");
  EXPECT_EQ(odd_file.get_full_name(), "/data/sub/\xff name");
}

TEST(NodeRecord, FilesShareTheirDirectorysPathAndEqualPathsOneCopy) {
  Node one(nullptr, "/one/");
  const Node a(one, "same.txt");
  const Node b(one, "other.txt");
  const Node one_again(nullptr, "/one/");
  const Node two(nullptr, "/two/");
  EXPECT_EQ(&a.dir_name(), &one.dir_name());
  EXPECT_EQ(&b.dir_name(), &one.dir_name());
  EXPECT_EQ(&one_again.dir_name(), &one.dir_name());
  EXPECT_NE(&two.dir_name(), &one.dir_name());
  EXPECT_EQ(two.dir_name(), "/two/");
  EXPECT_EQ(b.file_name(), "other.txt");
  EXPECT_EQ(one.file_name(), "");
}

TEST(NodeRecord, NamesOfEveryLengthReadBackExactly) {
  Node dir(nullptr, "/d/");
  // Around the length kept in the node itself, and far beyond it.
  for (const std::size_t length : {0u, 1u, 14u, 15u, 16u, 17u, 255u, 4096u}) {
    std::string name;
    for (std::size_t i = 0; i < length; ++i) name += static_cast<char>(1 + (i * 37) % 255);
    const Node file(dir, name);
    EXPECT_EQ(file.file_name(), name) << length;
    EXPECT_EQ(file.get_full_name(), "/d/" + name) << length;
  }
}

TEST(NodeRecord, StaysSmall) {
  // A run keeps one node for every file it scans: a field added here costs
  // its size a million times over on a large disk.
  EXPECT_LE(sizeof(Node), 88u);
}

TEST(NodeRecord, FileIdentityTakesDeviceAndMountFromItsDirectory) {
  Node dir(nullptr, "/d/");
  dir.set_identity(platform::Identity{7, 100, 9, 1234});
  Node file(dir, "f");
  file.set_identity(platform::Identity{7, 101, 9, 5678});
  EXPECT_EQ(file.identity(), (platform::Identity{7, 101, 9, 5678}));
  EXPECT_EQ(dir.identity(), (platform::Identity{7, 100, 9, 1234}));
}

TEST(NodeRecordDeathTest, FileOnAnotherDeviceOrMountThanItsDirectoryIsRefused) {
  Node dir(nullptr, "/d/");
  dir.set_identity(platform::Identity{7, 100, 9, 1234});
  Node file(dir, "f");
  EXPECT_EXIT(file.set_identity(platform::Identity{8, 101, 9, 0}), testing::ExitedWithCode(3), "Assertion failed");
  EXPECT_EXIT(file.set_identity(platform::Identity{7, 101, 10, 0}), testing::ExitedWithCode(3), "Assertion failed");
}

TEST(NodeRecord, ScannedFilesShareTheirDirectorysPath) {
  Temp_dir dir;
  dir.write("x", "1");
  dir.write("y", "22");
  Node top(nullptr, dir.path());
  ASSERT_TRUE(top.scan());
  ASSERT_EQ(top.children().size(), 2u);
  for (const Node* child : top.children()) {
    EXPECT_EQ(&child->dir_name(), &top.dir_name());
    EXPECT_EQ(child->parent, &top);
  }
}

std::string dump_text(const Node& node) {
  std::ostringstream stream;
  EXPECT_EQ(&dump(stream, node), &stream);
  return stream.str();
}

TEST(NodeDump, Texts) {
  Node root(nullptr, "/");
  Node dir(&root, "/data/");
  Node file(dir, "a.bin");

  EXPECT_EQ(dump_text(root),
            "Node. size=0 directory. dir_name=/ size_unique=0 partial_hash_unique=0 full_hash_unique=0\n");

  file.size = 5000000000ULL;  // above 4 GiB
  EXPECT_EQ(dump_text(file),
            "Node. size=5000000000 file. dir_name=/data/ file_name=a.bin size_unique=0 partial_hash_unique=0 "
            "full_hash_unique=0\n");

  file.size_unique = true;
  file.memoized_partial_hash = digest_a;
  EXPECT_EQ(dump_text(file),
            "Node. size=5000000000 file. dir_name=/data/ file_name=a.bin size_unique=1 partial_hash_unique=0 "
            "full_hash_unique=0 memoized_partial_hash=" +
                digest_a + "\n");

  // Both digests known: partial first. is_dir and in_common_files_group
  // are not written.
  file.size = UINT64_MAX;
  file.size_unique = false;
  file.partial_hash_unique = true;
  file.full_hash_unique = true;
  file.in_common_files_group = true;
  file.memoized_full_hash = digest_b;
  EXPECT_EQ(dump_text(file),
            "Node. size=18446744073709551615 file. dir_name=/data/ file_name=a.bin size_unique=0 "
            "partial_hash_unique=1 full_hash_unique=1 memoized_partial_hash=" +
                digest_a + " memoized_full_hash=" + digest_b + "\n");

  // Only the full digest known.
  dir.size = 12;
  dir.memoized_full_hash = digest_b;
  EXPECT_EQ(dump_text(dir),
            "Node. size=12 directory. dir_name=/data/ size_unique=0 partial_hash_unique=0 full_hash_unique=0 "
            "memoized_full_hash=" +
                digest_b + "\n");
}

TEST(NodeDump, GroupTexts) {
  {
    std::ostringstream stream;
    EXPECT_EQ(&dump(stream, Node_group{}), &stream);
    EXPECT_EQ(stream.str(), "Node_group:\n*** end ***\n");
  }
  Node a_dir(nullptr, "/a/");
  Node a(a_dir, "f");
  Node b(nullptr, "/b/");
  a.size = 3;
  b.size = 3;
  b.memoized_partial_hash = digest_a;
  const Node_group group{&a, &b};
  std::string expected = "Node_group:\n";
  // The group's own order: by node identity.
  for (const Node* node : group) expected += dump_text(*node) + "\n";
  expected += "*** end ***\n";
  std::ostringstream stream;
  dump(stream, group);
  EXPECT_EQ(stream.str(), expected);
  EXPECT_NE(stream.str().find("Node. size=3 file. dir_name=/a/ file_name=f size_unique=0"), std::string::npos);
  EXPECT_NE(stream.str().find("Node. size=3 directory. dir_name=/b/ size_unique=0 partial_hash_unique=0 "
                              "full_hash_unique=0 memoized_partial_hash=" +
                              digest_a + "\n\n"),
            std::string::npos);
}

}  // namespace
