#include "passes.h"

#include <vector>

#include "digest_engine.h"

namespace {

// The files of the tree that `needs` picks, in the order the walks visit
// them, so that their digests are all computed before the walk asks.
template <typename Needs>
std::vector<Node*> files_needing(Node& root, const Needs& needs) {
  std::vector<Node*> files;
  std::vector<Node*> pending{&root};
  while (!pending.empty()) {
    Node& node = *pending.back();
    pending.pop_back();
    if (!node.is_dir && needs(node)) files.push_back(&node);
    pending.insert(pending.end(), node.children().rbegin(), node.children().rend());
  }
  return files;
}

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

void mark_unique_partial_hashes(Node& root, const Digest_settings& settings) {
  compute_file_digests(files_needing(root, [](const Node& file) { return !file.size_unique && !file.left_out; }),
                       Digest_kind::partial, "partial digests", settings);
  Node_groups_by_hash groups;
  root.collect_by_partial_hash(groups);
  mark_single_members(groups, [](Node& node) { node.partial_hash_unique = true; });
}

void mark_unique_full_hashes(Node& root, const Digest_settings& settings) {
  compute_file_digests(
      files_needing(root,
                    [](const Node& file) { return !file.size_unique && !file.partial_hash_unique && !file.left_out; }),
      Digest_kind::full, "full digests", settings);
  Node_groups_by_hash groups;
  root.collect_by_full_hash(groups);
  mark_single_members(groups, [](Node& node) { node.full_hash_unique = true; });
}
