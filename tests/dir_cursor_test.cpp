// Reaching scanned directories again: a cursor keeps no more directories
// open than it is given, and each directory's failure is said with the
// earliest work item that needed it, whichever item found it first.
#include "dir_cursor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/node_tree.h"
#include "support/test_support.h"

namespace {

// The descriptors this process holds now.
std::size_t open_descriptors() { return entry_count("/proc/self/fd"); }

TEST(DirCursor, KeepsNoMoreThanItsShareOpenAndReachesEveryLevelFromThereOrFromTheTop) {
  Temp_dir dir;
  std::string chain = "S";
  for (int level = 0; level < 12; ++level) {
    chain += "/d";
    dir.write(chain + "/f", std::to_string(level));
    dir.write(chain + "/side/f", std::to_string(level));
  }
  Index index;
  Node& start = add_starting_dir(index, dir / "S/");
  std::vector<Node*> dirs;
  for (Node* node : nodes_of(start)) {
    if (node->is_dir) dirs.push_back(node);
  }
  ASSERT_EQ(dirs.size(), 25u);
  // Down the chain, then back up it, then every other one from the bottom:
  // each climb past what the cursor holds opens the way again.
  std::vector<Node*> visits = dirs;
  visits.insert(visits.end(), dirs.rbegin(), dirs.rend());
  for (std::size_t i = dirs.size(); i-- > 0;) {
    if (i % 2 == 0) visits.push_back(dirs[i]);
  }
  for (const std::size_t held : {1u, 2u, 5u}) {
    SCOPED_TRACE(held);
    const std::size_t before = open_descriptors();
    Dir_cursor cursor(held);
    Captured_console console;
    for (Node* visit : visits) {
      const platform::Dir* const opened = cursor.open(*visit, err());
      ASSERT_NE(opened, nullptr) << visit->get_full_name();
      EXPECT_EQ(opened->identity(), visit->identity()) << visit->get_full_name();
      EXPECT_LE(open_descriptors(), before + held) << visit->get_full_name();
    }
    EXPECT_EQ(console.err(), "");
  }
}

// A tree scanned, then a directory removed: every work item below it finds
// it gone.
TEST(DirFailures, AFailureIsSaidWithTheEarliestItemThatNeededItWhicheverFoundItFirst) {
  Temp_dir dir;
  for (const char* name : {"S/D/x/f", "S/D/y/f", "S/D/z/f", "S/E/f"}) dir.write(name, "x");
  Index index;
  add_starting_dir(index, dir / "S/");
  std::filesystem::remove_all(dir / "S/D");
  Node& x = find(index, dir / "S/D/x/");
  Node& y = find(index, dir / "S/D/y/");
  Node& z = find(index, dir / "S/D/z/");
  Node& e = find(index, dir / "S/E/");
  const std::string gone = "changed during the run, left out: " + dir.path() + "S/D/\n";
  struct Case {
    const char* what;
    // Work items, in the order their cursors reach their directories.
    std::vector<std::pair<std::size_t, Node*>> reaches;
  };
  const Case cases[] = {
      {"the earliest item finds it first", {{2, &x}, {5, &z}, {3, &y}}},
      {"a later item finds it first", {{5, &z}, {3, &y}, {2, &x}}},
      {"an item that does not need it comes between", {{5, &z}, {1, &e}, {2, &x}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    find(index, dir / "S/D/").left_out = false;
    Dir_failures failures;
    Captured_console console;
    for (const auto& [item, reached] : c.reaches) {
      Dir_cursor cursor;
      cursor.report_to(&failures, item);
      EXPECT_EQ(cursor.open(*reached, err()) == nullptr, reached != &e) << item;
    }
    // Nothing is said on the way: the messages wait for their item.
    EXPECT_EQ(console.err(), "");
    for (std::size_t item = 0; item <= 5; ++item) {
      EXPECT_EQ(failures.take_messages_for(item), item == 2 ? gone : "") << item;
    }
  }
}

}  // namespace
