// The tree walks that gather nodes by size or digest, and the accessors of a
// node's digest text. A walk asks for a digest only after every test that
// costs nothing has passed, so the walks decide which files are ever read.
#include <vector>

#include "node.h"

namespace {

// Inserts `top` and every node below it under its key when `admit` lets it
// in, parents before children and children in their order, descending into
// every directory whatever the outcome; without recursion, so that a tree of
// any depth is walked.
template <typename Groups, typename Admit, typename Key>
void walk(Node& top, Groups& groups, const Admit& admit, const Key& key) {
  std::vector<Node*> pending{&top};
  while (!pending.empty()) {
    Node& node = *pending.back();
    pending.pop_back();
    if (admit(node)) groups[key(node)].insert(&node);
    pending.insert(pending.end(), node.children().rbegin(), node.children().rend());
  }
}

bool no_unique_flag(const Node& node) {
  return !node.size_unique && !node.partial_hash_unique && !node.full_hash_unique;
}

const auto partial_hash_key = [](Node& node) { return node.get_partial_hash(); };
const auto full_hash_key = [](Node& node) { return node.get_full_hash(); };

}  // namespace

void Node::collect_by_size(Node_groups_by_size& groups) {
  walk(
      *this, groups, [](Node& node) { return node.parent != nullptr; }, [](Node& node) { return node.size; });
}

void Node::collect_by_partial_hash(Node_groups_by_hash& groups) {
  walk(
      *this, groups, [](Node& node) { return !node.size_unique && node.parent != nullptr && node.calc_partial_hash(); },
      partial_hash_key);
}

void Node::collect_by_full_hash(Node_groups_by_hash& groups) {
  walk(
      *this, groups,
      [](Node& node) {
        return !node.size_unique && !node.partial_hash_unique && node.parent != nullptr && node.calc_full_hash();
      },
      full_hash_key);
}

void Node::collect_non_unique_by_full_hash(Node_groups_by_hash& groups) {
  walk(
      *this, groups, [](Node& node) { return no_unique_flag(node) && node.parent != nullptr && node.calc_full_hash(); },
      full_hash_key);
}

void Node::collect_files_by_full_hash(Node_groups_by_hash& groups) {
  walk(
      *this, groups,
      [](Node& node) {
        return no_unique_flag(node) && node.parent != nullptr && !node.is_dir && node.calc_full_hash();
      },
      full_hash_key);
}

std::string Node::get_partial_hash() {
  if (memoized_partial_hash.empty()) {
    if (!calc_partial_hash()) TWS_ASSERT(0);
  }
  TWS_ASSERT(!memoized_partial_hash.empty());
  return memoized_partial_hash.text();
}

std::string Node::get_full_hash() {
  if (memoized_full_hash.empty()) {
    if (!calc_full_hash()) TWS_ASSERT(0);
  }
  TWS_ASSERT(!memoized_full_hash.empty());
  return memoized_full_hash.text();
}
