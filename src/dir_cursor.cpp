#include "dir_cursor.h"

#include <algorithm>

#include "name_set.h"

namespace {

// Open descriptors kept at most on the way down; the ones above are closed and
// opened again when the cursor climbs back. A tree of any depth is reachable
// within the lowest limit of open descriptors.
constexpr std::size_t held_levels = 48;

// The line for a starting directory that cannot be opened.
void say_start_failed(Node& dir, platform::os_error error, native_ostream& say) {
  say << "cannot change directory to [" << shown_name(dir.get_full_name()) << "]" << std::endl;
  say << platform::error_text(error) << std::endl;
}

}  // namespace

void say_changed(Node& node, native_ostream& say) {
  if (node.left_out) return;
  node.left_out = true;
  say << "changed during the run, left out: " << shown_name(node.get_full_name()) << std::endl;
}

bool Dir_cursor::open_level(std::size_t index, native_ostream& say) {
  Node& node = *levels_[index].node;
  auto dir = std::make_unique<platform::Dir>();
  platform::os_error error = 0;
  platform::Open_outcome outcome = platform::Open_outcome::failed;
  if (index == 0) {
    outcome = platform::open_named_dir(node.dir_name.get(), *dir, error);
    if (outcome == platform::Open_outcome::opened && dir->identity() != node.identity) {
      outcome = platform::Open_outcome::changed;
    }
  } else {
    outcome = platform::open_dir_at(*levels_[index - 1].dir, node.dir_entry_name(), node.identity, *dir, error);
  }
  switch (outcome) {
    case platform::Open_outcome::opened:
      levels_[index].dir = std::move(dir);
      return true;
    case platform::Open_outcome::changed:
      say_changed(node, say);
      return false;
    case platform::Open_outcome::failed:
      if (!node.left_out) {
        node.left_out = true;
        if (index == 0) {
          say_start_failed(node, error, say);
        } else {
          say << platform::list_open_call << " failed for " << shown_name(node.get_full_name()) << ": "
              << platform::error_text(error) << std::endl;
        }
      }
      return false;
  }
  return false;
}

const platform::Dir* Dir_cursor::open(Node& dir, native_ostream& say) {
  std::vector<Node*> way;
  for (Node* node = &dir;; node = node->parent) {
    if (node->left_out) return nullptr;
    way.push_back(node);
    if (node->is_starting_dir || node->parent == nullptr) break;
  }
  std::reverse(way.begin(), way.end());

  std::size_t shared = 0;
  while (shared < levels_.size() && shared < way.size() && levels_[shared].node == way[shared]) ++shared;
  levels_.resize(shared);
  // Climbing back above the levels kept open: the way down is opened again
  // from the nearest one still open.
  std::size_t index = shared;
  while (index > 0 && !levels_[index - 1].dir) --index;
  for (std::size_t level = 0; level < way.size(); ++level) {
    if (level >= levels_.size()) levels_.push_back(Level{way[level], nullptr});
    if (level < index) continue;
    if (!levels_[level].dir && !open_level(level, say)) {
      levels_.resize(level);
      return nullptr;
    }
    if (level >= held_levels) levels_[level - held_levels].dir.reset();
  }
  return levels_.back().dir.get();
}
