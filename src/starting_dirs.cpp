#include "starting_dirs.h"

#include <map>
#include <tuple>
#include <utility>

#include "scan.h"

namespace {

// The key of a directory as the same object on disk, through whichever mount
// or name it is reached.
using Object_key = std::pair<std::uint64_t, std::uint64_t>;

Object_key key_of(const platform::Identity& identity) { return {identity.device, identity.index}; }

// Every directory below `start` (not `start` itself) under its key.
void gather_dirs(Node& start, std::map<Object_key, Node*>& reached_by) {
  std::vector<Node*> pending(start.children().begin(), start.children().end());
  while (!pending.empty()) {
    Node* node = pending.back();
    pending.pop_back();
    if (!node->is_dir) continue;
    reached_by.emplace(key_of(node->identity()), &start);
    pending.insert(pending.end(), node->children().begin(), node->children().end());
  }
}

void say_inside(const Node& inner, const Node& outer, native_ostream& say) {
  say << shown_name(inner.dir_name()) << " lies inside " << shown_name(outer.dir_name()) << ": scanned as part of it"
      << std::endl;
}

}  // namespace

Name_set fold_same_directories(const std::vector<native_string>& dirs, native_ostream& say) {
  Name_set kept;
  std::map<Object_key, native_string> named;
  for (const native_string& dir : dirs) {
    platform::Dir opened;
    platform::os_error error = 0;
    if (platform::open_named_dir(dir, opened, error) == platform::Open_outcome::opened) {
      const auto [first, inserted] = named.emplace(key_of(opened.identity()), dir);
      if (!inserted) {
        say << shown_name(dir) << " is the same directory as " << shown_name(first->second) << ": scanned once"
            << std::endl;
        continue;
      }
    }
    kept.insert(dir);
  }
  return kept;
}

bool scan_starting_dirs(Index& index, const Name_set& dirs, native_ostream& say, unsigned workers,
                        const Own_files& own_files) {
  Node& root = index.root();
  bool all_scanned = true;
  // The directories every scan so far reached, and which scan reached them.
  std::map<Object_key, Node*> reached_by;
  std::vector<Node*> scanned;
  // Of the scanned trees, with the root: as many as the index holds, or
  // more where one of them goes.
  std::size_t kept_records = 1;
  for (const native_string& dir : dirs) {
    Node* const start = new Node(&root, dir);
    platform::Dir opened;
    platform::os_error error = 0;
    if (platform::open_named_dir(dir, opened, error) == platform::Open_outcome::opened) {
      const auto outer = reached_by.find(key_of(opened.identity()));
      if (outer != reached_by.end()) {
        say_inside(*start, *outer->second, say);
        delete start;
        continue;
      }
    }
    std::size_t records = 0;
    if (!scan_tree(*start, workers, own_files, &records)) {
      free_tree(start);
      all_scanned = false;
      continue;
    }
    // A lone starting directory has no other to lie inside or to hold.
    if (dirs.size() > 1) gather_dirs(*start, reached_by);
    scanned.push_back(start);
    kept_records += records;
  }
  // A starting directory scanned before the one whose scan reached it (a
  // link named it) goes: its files are in the tree under the other's name.
  for (Node* start : scanned) {
    const auto outer = reached_by.find(key_of(start->identity()));
    if (outer != reached_by.end() && outer->second != start) {
      say_inside(*start, *outer->second, say);
      free_tree(start);
      continue;
    }
    root.add_child(start);
  }
  index.number(kept_records);
  return all_scanned;
}
