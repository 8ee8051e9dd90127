#include "dir_cursor.h"

#include <algorithm>
#include <atomic>

#include "descriptor_budget.h"
#include "name_set.h"

namespace {

// Directories left out so far by any cursor: a cursor looks again at the
// directories it holds only when this has grown since it last looked.
std::atomic<std::uint64_t> dirs_left_out{0};

// Leaves directory `node` out; false when it was left out already.
bool leave_out_dir(Node& node) {
  if (node.left_out.exchange(true)) return false;
  dirs_left_out.fetch_add(1);
  return true;
}

native_string changed_line(const Node& node) {
  return NS("changed during the run, left out: ") + shown_name(node.get_full_name()) + NS("\n");
}

}  // namespace

void say_changed(Node& node, native_ostream& say) {
  if (node.left_out.exchange(true)) return;
  say << changed_line(node) << std::flush;
}

void Dir_failures::needed_by(const Node& node, std::size_t item) {
  const auto known = failures_.find(&node);
  if (known == failures_.end() || item >= known->second.first_item) return;
  const auto [first, last] = by_first_item_.equal_range(known->second.first_item);
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second == &node) {
      by_first_item_.erase(entry);
      break;
    }
  }
  known->second.first_item = item;
  by_first_item_.emplace(item, &node);
}

void Dir_failures::fail(Node& node, std::size_t item, native_string message) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!leave_out_dir(node)) {
    needed_by(node, item);
    return;
  }
  failures_.emplace(&node, Failure{item, std::move(message)});
  by_first_item_.emplace(item, &node);
}

void Dir_failures::needed(const Node& node, std::size_t item) {
  const std::lock_guard<std::mutex> lock(mutex_);
  needed_by(node, item);
}

native_string Dir_failures::take_messages_for(std::size_t item) {
  const std::lock_guard<std::mutex> lock(mutex_);
  native_string messages;
  const auto [first, last] = by_first_item_.equal_range(item);
  for (auto entry = first; entry != last; ++entry) messages += failures_.at(entry->second).message;
  by_first_item_.erase(first, last);
  return messages;
}

Dir_cursor::Dir_cursor() : Dir_cursor(descriptor_shares(platform::descriptor_limit(), 1).held_levels) {}

void Dir_cursor::fail(Node& node, const native_string& message, native_ostream& say) {
  if (failures_ != nullptr) {
    failures_->fail(node, item_, message);
    return;
  }
  if (!leave_out_dir(node)) return;
  say << message << std::flush;
}

bool Dir_cursor::open_level(std::size_t index, native_ostream& say) {
  Node& node = *levels_[index].node;
  platform::Dir dir;
  platform::os_error error = 0;
  platform::Open_outcome outcome = platform::Open_outcome::failed;
  if (index == 0) {
    outcome = platform::open_named_dir(node.dir_name(), dir, error);
    if (outcome == platform::Open_outcome::opened && dir.identity() != node.identity()) {
      outcome = platform::Open_outcome::changed;
    }
  } else {
    outcome = platform::open_dir_at(levels_[index - 1].dir, node.dir_entry_name(), node.identity(), dir, error);
  }
  switch (outcome) {
    case platform::Open_outcome::opened:
      levels_[index].dir = std::move(dir);
      return true;
    case platform::Open_outcome::changed:
      fail(node, changed_line(node), say);
      return false;
    case platform::Open_outcome::failed:
      if (index == 0) {
        fail(node,
             NS("cannot change directory to [") + shown_name(node.get_full_name()) + NS("]\n") +
                 platform::error_text(error) + NS("\n"),
             say);
      } else {
        fail(node,
             native_string(platform::list_open_call) + NS(" failed for ") + shown_name(node.get_full_name()) +
                 NS(": ") + platform::error_text(error) + NS("\n"),
             say);
      }
      return false;
  }
  return false;
}

const platform::Dir* Dir_cursor::open(Node& dir, native_ostream& say) {
  // The way down from the deepest level held that lies above `dir` (or is
  // it), found by climbing from `dir`: a neighbour of the last directory
  // costs a step or two, however deep the tree.
  way_.clear();
  std::size_t shared = 0;
  for (Node* node = &dir;; node = node->parent) {
    const auto held = level_of_.find(node);
    if (held != level_of_.end()) {
      shared = held->second + 1;
      break;
    }
    if (node->left_out) {
      if (failures_ != nullptr) failures_->needed(*node, item_);
      return nullptr;
    }
    way_.push_back(node);
    if (node->is_starting_dir || node->parent == nullptr) break;
  }
  // A directory held may have been left out by another cursor since.
  if (const std::uint64_t left_out_now = dirs_left_out.load(); left_out_now != left_out_seen_) {
    for (std::size_t level = shared; level-- > 0;) {
      if (levels_[level].node->left_out) {
        if (failures_ != nullptr) failures_->needed(*levels_[level].node, item_);
        truncate(level);
        return nullptr;
      }
    }
    left_out_seen_ = left_out_now;
  }
  truncate(shared);
  // Climbing back above the levels kept open: the way down is opened again
  // from the nearest one still open.
  std::size_t index = shared;
  while (index > 0 && !levels_[index - 1].dir.is_open()) --index;
  for (auto node = way_.rbegin(); node != way_.rend(); ++node) {
    level_of_.emplace(*node, levels_.size());
    levels_.push_back(Level{*node, platform::Dir()});
  }
  for (std::size_t level = index; level < levels_.size(); ++level) {
    if (!levels_[level].dir.is_open() && !open_level(level, say)) {
      truncate(level);
      return nullptr;
    }
    if (level >= held_levels_) levels_[level - held_levels_].dir = platform::Dir();
  }
  return &levels_.back().dir;
}

void Dir_cursor::truncate(std::size_t kept) {
  for (std::size_t level = kept; level < levels_.size(); ++level) level_of_.erase(levels_[level].node);
  levels_.resize(kept);
}
