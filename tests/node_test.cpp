// The index's records: construction, paths made from the names on the way
// up, identities, and the depth-first numbering.
#include "node.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "scan.h"
#include "support/node_tree.h"
#include "support/test_support.h"

namespace {

// Each case goes through one of the two constructors: a directory gets a null parent and its whole
// path, a file gets its directory by reference and a bare name. For the file case "/data/" is
// never passed in; dir_name() has to fetch it from `parent`, so the two strings must agree.
TEST(NodeRecord, ConstructorClearsSizeAndMarks) {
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
    EXPECT_EQ(node->size, 0u);
    EXPECT_EQ(node->id, 0u);
    EXPECT_FALSE(node->incomplete);
    EXPECT_FALSE(node->is_starting_dir);
    EXPECT_FALSE(node->left_out);
    EXPECT_TRUE(node->children().empty());
    // Placement new leaves no owner behind, so the destructor is called by hand before the storage
    // goes away at the end of the iteration.
    node->~Node();
  }
}

TEST(NodeRecordDeathTest, DirNameMustEndWithSeparator) {
  const char* const bad_names[] = {"/data", "relative", "/data/x.txt", ""};
  for (const char* name : bad_names) {
    // EXPECT_EXIT runs the constructor in a child process, so a failed assertion ends only that
    // child and the loop goes on. ExitedWithCode(3) does not match a death by signal, and the
    // pattern ties the message to node.cpp.
    EXPECT_EXIT(Node(nullptr, name), testing::ExitedWithCode(3), "Assertion failed: .*file node\\.cpp")
        << "[" << name << "]";
  }
}

TEST(NodeRecord, PathsAreMadeFromTheNamesOnTheWayUp) {
  Index index;
  Node* const root = &index.root();
  // Every node below the root takes two steps: it is built knowing its parent, which its path is
  // made from, and then add_child puts it among the parent's children.
  Node* const start = new Node(root, "/data/");
  root->add_child(start);
  Node* const sub = Node::subdir(*start, "sub");
  start->add_child(sub);
  // The byte 0xFF never occurs in valid UTF-8, so this name comes back unchanged only if names are
  // handled as plain bytes.
  Node* const deeper = Node::subdir(*sub, "\xff odd");
  sub->add_child(deeper);
  Node* const file = new Node(*deeper, "notes.txt");
  deeper->add_child(file);
  EXPECT_EQ(root->get_full_name(), "/");
  EXPECT_EQ(start->get_full_name(), "/data/");
  EXPECT_EQ(sub->get_full_name(), "/data/sub/");
  EXPECT_EQ(deeper->dir_name(), "/data/sub/\xff odd/");
  EXPECT_EQ(file->dir_name(), "/data/sub/\xff odd/");
  EXPECT_EQ(file->get_full_name(), "/data/sub/\xff odd/notes.txt");
  EXPECT_EQ(sub->dir_entry_name(), "sub");
  EXPECT_EQ(deeper->dir_entry_name(), "\xff odd");
  // `start` was built from a whole path and not through subdir(), yet its entry name is still the
  // last component without separators.
  EXPECT_EQ(start->dir_entry_name(), "data");
}

TEST(NodeRecord, NamesOfEveryLengthReadBackExactly) {
  Node dir(nullptr, "/d/");
  // Around the length kept in the node itself, and far beyond it.
  for (const std::size_t length : {0u, 1u, 14u, 15u, 16u, 17u, 255u, 4096u}) {
    std::string name;
    // The bytes run from 1 to 255 and never hit zero: i = 0 gives 1, i = 1 gives 38, i = 7 gives
    // 5. As 37 and 255 share no factor, all 255 values turn up before the first repeats.
    for (std::size_t i = 0; i < length; ++i) name += static_cast<char>(1 + (i * 37) % 255);
    const Node file(dir, name);
    EXPECT_EQ(file.file_name(), name) << length;
    EXPECT_EQ(file.get_full_name(), "/d/" + name) << length;
  }
}

TEST(NodeRecord, StaysSmall) {
  // A run keeps one node for every file it scans: a field added here costs
  // its size a million times over on a large disk.
  EXPECT_LE(sizeof(Node), 64u);
}

TEST(NodeRecord, FileIdentityTakesDeviceAndMountFromItsDirectory) {
  Node dir(nullptr, "/d/");
  // The directory gets its identity first, since the file's must agree with it in the first and
  // third numbers, here 7 and 9. The second and fourth are the file's own.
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
  // Each call breaks one rule alone: here the first number is 8 instead of 7, in the next the
  // third is 10 instead of 9.
  EXPECT_EXIT(file.set_identity(platform::Identity{8, 101, 9, 0}), testing::ExitedWithCode(3), "Assertion failed");
  EXPECT_EXIT(file.set_identity(platform::Identity{7, 101, 10, 0}), testing::ExitedWithCode(3), "Assertion failed");
}

TEST(Index, NumbersDepthFirstEachDirectoryBeforeWhatItHolds) {
  Node_builder n;
  Node& a = n.dir("/a/", 0);
  Node& a1 = n.file("/a/", "1", 1);
  Node& s = n.dir("/a/s/", 0);
  Node& s2 = n.file("/a/s/", "2", 2);
  Node& a3 = n.file("/a/", "3", 3);
  Node& b = n.dir("/b/", 0);
  Node& empty = n.dir("/b/e/", 0);
  Index& index = n.numbered();
  const std::vector<const Node*> expected{&index.root(), &a, &a1, &s, &s2, &a3, &b, &empty};
  // Counted by the walk; told the number, or more; told too few, which only
  // costs room.
  for (const std::size_t told : {0, 8, 20, 3}) {
    index.number(told);
    ASSERT_EQ(index.size(), 8u) << told;
    for (std::uint32_t id = 0; id < expected.size(); ++id) {
      EXPECT_EQ(&index[id], expected[id]) << id << " told " << told;
      EXPECT_EQ(index[id].id, id);
    }
  }
}

TEST(Index, FullNamesInOneWalkAreThePathsInTheOrderAsked) {
  Node_builder n;
  Node& a = n.dir("/a/", 0);
  Node& deep = n.dir("/a/s/t/", 0);  // a starting directory of its own
  Node& s = n.dir("/a/s/", 0);
  Node& f = n.file("/a/s/", "f", 1);
  Node& g = n.file("/a/", "g", 1);
  Node& h = n.file("/a/s/t/", "h", 1);
  Node& b = n.dir("/b/", 0);
  Node& i = n.file("/b/", "\xff", 1);
  Index& index = n.numbered();
  const std::vector<const Node*> asked{&i, &f, &a, &h, &g, &f, &deep, &s, &b, &index.root()};
  std::vector<std::string> expected;
  for (const Node* record : asked) expected.push_back(record->get_full_name());
  EXPECT_EQ(full_names(asked), expected);
  EXPECT_EQ(expected[0], "/b/\xff");
  EXPECT_EQ(expected[3], "/a/s/t/h");
  EXPECT_TRUE(full_names({}).empty());
}

TEST(Index, FullNamesFollowTheWayDownAndUpAgainAcrossDeepBranches) {
  // Two deep branches under one directory, files at every level, and records
  // asked for that leave one branch deep down for the other, and come back
  // up to the top.
  Node_builder n;
  n.dir("/r/", 0);
  std::vector<const Node*> asked;
  for (const char* branch : {"/r/a/", "/r/b/"}) {
    std::string path = branch;
    for (int level = 0; level < 40; ++level) {
      const std::string number = std::to_string(level);
      if (level % 3 == 0) asked.push_back(&n.file(path, std::string("f").append(number), 1));
      if (level % 7 == 0) asked.push_back(&n.dir(std::string(path).append("side/"), 0));
      path.append(number).append("/");
    }
    asked.push_back(&n.dir(path, 0));
  }
  asked.push_back(&n.file("/r/", "top", 1));
  Index& index = n.numbered();
  std::reverse(asked.begin(), asked.end());
  std::vector<std::string> expected;
  for (const Node* record : asked) expected.push_back(record->get_full_name());
  EXPECT_EQ(full_names(asked), expected);
  // Records lie between those asked for.
  EXPECT_GT(index.size(), asked.size());
}

TEST(Index, ScannedFilesReachTheirDirectorysPathThroughTheirParent) {
  Temp_dir dir;
  dir.write("x", "1");
  dir.write("sub/y", "22");
  Index index;
  Node& top = add_starting_dir(index, dir.path());
  ASSERT_EQ(top.children().size(), 2u);
  for (const Node* child : top.children()) {
    EXPECT_EQ(child->parent, &top);
    // A directory's dir_name() is its own path, a file's that of the directory holding it.
    EXPECT_EQ(child->dir_name(), child->is_dir ? dir / "sub/" : dir.path());
  }
}

}  // namespace
