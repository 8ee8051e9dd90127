// Reaching a scanned directory again without trusting any path: its starting
// directory is opened by the path the user named, then every directory on the
// way down is opened relative to the one above it, never through a link, and
// must be the directory the scan recorded there (kind and identity). A cursor
// keeps the directories of the way it last went open, so that the next
// directory, which is mostly a neighbour, costs one open.
#pragma once

#include <boost/container/flat_map.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "diagnostics.h"
#include "node.h"

// The first failure of each directory the cursors of parallel work items
// found, kept so that it is said with the earliest item that needed the
// directory, where one worker going through the items in order says it.
// Thread-safe.
class Dir_failures {
 public:
  // Leaves `node` out, keeping `message`, unless it was left out already;
  // either way item `item` needed it.
  void fail(Node& node, std::size_t item, native_string message);
  // Item `item` found `node` left out on its way.
  void needed(const Node& node, std::size_t item);
  // The messages of the failures that item `item` is the earliest to have
  // needed, given once; final once every item up to `item` is done.
  native_string take_messages_for(std::size_t item);

 private:
  struct Failure {
    std::size_t first_item;
    native_string message;
  };
  // Moves the failure of `node`, if this log has it, to an item before its
  // earliest so far.
  void needed_by(const Node& node, std::size_t item);

  std::mutex mutex_;
  std::map<const Node*, Failure> failures_;
  // The failed directories by the earliest item that needed them, so that
  // each item's messages are found without a look at every failure.
  std::multimap<std::size_t, const Node*> by_first_item_;
};

class Dir_cursor {
 public:
  // Keeps at most `held_levels` (at least 1) directories of the way down
  // open; the ones above are closed and opened again when the cursor climbs
  // back. A tree of any depth is reachable within a low limit of open
  // descriptors.
  explicit Dir_cursor(std::size_t held_levels) : held_levels_(held_levels) {}
  // A cursor of a run with one worker: it keeps as many directories open as
  // the process's limit of open descriptors leaves room for.
  Dir_cursor();
  Dir_cursor(const Dir_cursor&) = delete;
  Dir_cursor& operator=(const Dir_cursor&) = delete;

  // Directory node `dir` held open, or null when it cannot be reached as the
  // scan saw it. The first failure of a directory is said on `say` and leaves
  // the directory out; a directory below one left out is null without a word.
  // The pointer holds until the next call.
  const platform::Dir* open(Node& dir, native_ostream& say);
  // From now on failures go to `failures` as those of work item `item`
  // rather than to the message stream.
  void report_to(Dir_failures* failures, std::size_t item) {
    failures_ = failures;
    item_ = item;
  }

 private:
  // Leaves `node` out with `message`: said on `say`, or kept in the failures.
  void fail(Node& node, const native_string& message, native_ostream& say);

  struct Level {
    Node* node;
    // Closed once released to keep few descriptors open on a deep way.
    platform::Dir dir;
  };
  // Opens level `index`, whose node is `node`, relative to the nearest open
  // level above it (its starting directory by path when none is).
  bool open_level(std::size_t index, native_ostream& say);

  // Keeps the first `kept` levels.
  void truncate(std::size_t kept);

  const std::size_t held_levels_;
  // From a starting directory down to the directory last opened.
  std::vector<Level> levels_;
  // The level of each node of `levels_`: in one array, whose room stays
  // from one directory to the next, where a node-based map would take and
  // give back an entry on the shared heap for every directory a worker
  // opens.
  boost::container::flat_map<const Node*, std::size_t> level_of_;
  // The way from a directory up to the levels held, bottom first.
  std::vector<Node*> way_;
  // How many directories were left out when the held ones were last looked at.
  std::uint64_t left_out_seen_ = 0;
  Dir_failures* failures_ = nullptr;
  std::size_t item_ = 0;
};

// Says that the node changed since the scan and leaves it out, unless it was
// left out already.
void say_changed(Node& node, native_ostream& say);
