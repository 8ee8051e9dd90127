#include "dir_cursor.h"

#include <algorithm>

#include "descriptor_budget.h"
#include "name_set.h"

namespace {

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
  if (node.left_out.exchange(true)) {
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
  if (node.left_out.exchange(true)) return;
  say << message << std::flush;
}

bool Dir_cursor::open_level(std::size_t index, native_ostream& say) {
  Node& node = *levels_[index].node;
  auto dir = std::make_unique<platform::Dir>();
  platform::os_error error = 0;
  platform::Open_outcome outcome = platform::Open_outcome::failed;
  if (index == 0) {
    outcome = platform::open_named_dir(node.dir_name(), *dir, error);
    if (outcome == platform::Open_outcome::opened && dir->identity() != node.identity()) {
      outcome = platform::Open_outcome::changed;
    }
  } else {
    outcome = platform::open_dir_at(*levels_[index - 1].dir, node.dir_entry_name(), node.identity(), *dir, error);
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
  std::vector<Node*> way;
  for (Node* node = &dir;; node = node->parent) {
    if (node->left_out) {
      if (failures_ != nullptr) failures_->needed(*node, item_);
      return nullptr;
    }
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
    if (level >= held_levels_) levels_[level - held_levels_].dir.reset();
  }
  return levels_.back().dir.get();
}
