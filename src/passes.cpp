#include "passes.h"

#include <vector>

#include "collections.h"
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

template <typename Mark>
void mark_single_members(const Node_list& list, const Mark& mark) {
  for_each_run(list, [&](std::span<Node* const> run) {
    if (run.size() == 1) mark(*run.front());
  });
}

// The partial digests only narrow the candidates for the full ones: once a
// pass has used them they are let go, so that no node holds two digests.
void forget_partial_digests(Node& root) {
  std::vector<Node*> pending{&root};
  while (!pending.empty()) {
    Node& node = *pending.back();
    pending.pop_back();
    node.memoized_partial_hash = Digest_memo();
    pending.insert(pending.end(), node.children().begin(), node.children().end());
  }
}

}  // namespace

void mark_unique_sizes(Node& root) {
  mark_single_members(collect_by_size(root), [](Node& node) { node.size_unique = true; });
}

void mark_unique_partial_hashes(Node& root, const Digest_settings& settings) {
  compute_file_digests(files_needing(root, [](const Node& file) { return !file.size_unique && !file.left_out; }),
                       Digest_kind::partial, "partial digests", settings);
  mark_single_members(collect_by_partial_hash(root), [](Node& node) { node.partial_hash_unique = true; });
  forget_partial_digests(root);
}

void mark_unique_full_hashes(Node& root, const Digest_settings& settings) {
  compute_file_digests(
      files_needing(root,
                    [](const Node& file) { return !file.size_unique && !file.partial_hash_unique && !file.left_out; }),
      Digest_kind::full, "full digests", settings);
  mark_single_members(collect_by_full_hash(root), [](Node& node) { node.full_hash_unique = true; });
}
