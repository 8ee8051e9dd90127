// Reaching a scanned directory again without trusting any path: its starting
// directory is opened by the path the user named, then every directory on the
// way down is opened relative to the one above it, never through a link, and
// must be the directory the scan recorded there (kind and identity). A cursor
// keeps the directories of the way it last went open, so that the next
// directory, which is mostly a neighbour, costs one open.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "diagnostics.h"
#include "node.h"

class Dir_cursor {
 public:
  Dir_cursor() = default;
  Dir_cursor(const Dir_cursor&) = delete;
  Dir_cursor& operator=(const Dir_cursor&) = delete;

  // Directory node `dir` held open, or null when it cannot be reached as the
  // scan saw it. The first failure of a directory is said on `say` and leaves
  // the directory out; a directory below one left out is null without a word.
  // The pointer holds until the next call.
  const platform::Dir* open(Node& dir, native_ostream& say);

 private:
  struct Level {
    Node* node;
    // Null once released to keep few descriptors open on a deep way.
    std::unique_ptr<platform::Dir> dir;
  };
  // Opens level `index`, whose node is `node`, relative to the nearest open
  // level above it (its starting directory by path when none is).
  bool open_level(std::size_t index, native_ostream& say);

  // From a starting directory down to the directory last opened.
  std::vector<Level> levels_;
};

// Says that the node changed since the scan and leaves it out, unless it was
// left out already.
void say_changed(Node& node, native_ostream& say);
