#include "passes.h"

namespace {

template <typename Groups, typename Mark>
void mark_single_members(const Groups& groups, const Mark& mark) {
  for (const auto& entry : groups) {
    if (entry.second.size() == 1) mark(**entry.second.begin());
  }
}

}  // namespace

void mark_unique_sizes(Node& root) {
  Node_groups_by_size groups;
  root.collect_by_size(groups);
  mark_single_members(groups, [](Node& node) { node.size_unique = true; });
}

void mark_unique_partial_hashes(Node& root) {
  Node_groups_by_hash groups;
  root.collect_by_partial_hash(groups);
  mark_single_members(groups, [](Node& node) { node.partial_hash_unique = true; });
}

void mark_unique_full_hashes(Node& root) {
  Node_groups_by_hash groups;
  root.collect_by_full_hash(groups);
  mark_single_members(groups, [](Node& node) { node.full_hash_unique = true; });
}
