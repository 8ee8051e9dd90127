// Equal groups: the pruning below equal directories, and the groups of equal
// files and directories that the report lists.
#include <utility>
#include <vector>

#include "collections.h"
#include "findings.h"

namespace {

// The members of one digest entry split by kind and size. A file whose bytes
// are exactly a directory's digest input has that directory's digest; only
// nodes of one kind and one size may count as equal.
std::vector<Node_group> split_by_kind_and_size(std::span<Node* const> same_digest) {
  std::map<std::pair<bool, std::uint64_t>, Node_group> parts;
  for (Node* node : same_digest) parts[{static_cast<bool>(node->is_dir), node->size}].insert(node);
  std::vector<Node_group> groups;
  groups.reserve(parts.size());
  for (auto& part : parts) groups.push_back(std::move(part.second));
  return groups;
}

std::uint64_t total_size(const Node_group& group) {
  std::uint64_t total = 0;
  for (const Node* node : group) total += node->size;
  return total;
}

}  // namespace

bool is_Node_group_type_dir::operator()(const Node_group& group) const {
  const bool first_is_dir = (*group.begin())->is_dir;
  for (const Node* node : group) {
    if (node->is_dir != first_is_dir) {
      out() << "is_Node_group_type_dir::operator ()() not all nodes in Node_group has same is_dir" << std::endl;
      dump(out(), group);
      throw Consistency_failure();
    }
  }
  return first_is_dir;
}

std::uint64_t be_sure_all_Nodes_have_same_size_and_return_it(const Node_group& group) {
  TWS_ASSERT(group.size() > 0);
  const std::uint64_t size = (*group.begin())->size;
  for (const Node* node : group) {
    if (node->size != size) {
      err() << "be_sure_all_Nodes_have_same_size_and_return_it check failed. all nodes:" << std::endl;
      dump(err(), group);
      throw Consistency_failure();
    }
  }
  return size;
}

void prune_equal_dirs(Node& root) {
  // Every group is chosen before any directory loses its children.
  std::vector<Node_group> equal_dirs;
  for_each_run(collect_by_full_hash(root), [&](std::span<Node* const> same_digest) {
    if (same_digest.size() < 2) return;
    for (Node_group& group : split_by_kind_and_size(same_digest)) {
      if (group.size() > 1 && total_size(group) != 0 && is_Node_group_type_dir()(group)) {
        equal_dirs.push_back(std::move(group));
      }
    }
  });
  // The children are only detached: they stay allocated, and no later walk
  // reaches them.
  for (const Node_group& group : equal_dirs) {
    for (Node* dir : group) dir->detach_children();
  }
}

Node_group_sets_by_size find_equal_Node_groups(Node& root) {
  Node_group_sets_by_size groups;
  for_each_run(collect_non_unique_by_full_hash(root), [&](std::span<Node* const> same_digest) {
    if (same_digest.size() < 2) return;
    for (Node_group& group : split_by_kind_and_size(same_digest)) {
      if (group.size() < 2) continue;
      const std::uint64_t size = be_sure_all_Nodes_have_same_size_and_return_it(group);
      groups[size].insert(std::move(group));
    }
  });
  return groups;
}

void add_equal_groups_to_Results(const Node_group_sets_by_size& groups, Results& results) {
  for (const auto& [size, group_set] : groups) {
    for (const Node_group& group : group_set) {
      const Node& first = **group.begin();
      Name_set paths;
      for (const Node* node : group) {
        if (!node->in_common_files_group) paths.insert(node->get_full_name());
      }
      if (paths.size() <= 1 || first.size == 0) continue;
      results[first.size].insert(
          Equal_group{first.is_dir, first.size, std::move(paths), first.memoized_full_hash.text()});
    }
  }
}
