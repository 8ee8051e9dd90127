#include "collections.h"

#include <utility>
#include <vector>

namespace {

const Digest_memo& memo_of(const Node& node, Node_key key) {
  return key == Node_key::full_hash ? node.memoized_full_hash : node.memoized_partial_hash;
}

// The first eight bytes of a node's key, in an order that agrees with the
// whole key's.
std::uint64_t key_head(const Node& node, Node_key key) {
  return key == Node_key::size ? node.size : memo_of(node, key).head();
}

std::size_t count_nodes(const Node& top) {
  std::size_t count = 0;
  std::vector<const Node*> pending{&top};
  while (!pending.empty()) {
    const Node& node = *pending.back();
    pending.pop_back();
    ++count;
    pending.insert(pending.end(), node.children().begin(), node.children().end());
  }
  return count;
}

// Gathers `top` and every node below it that `admit` lets in, parents before
// children and children in their order, descending into every directory
// whatever the outcome; without recursion, so that a tree of any depth is
// walked. Then orders them by key.
template <typename Admit>
Node_list walk(Node& top, Node_key key, const Admit& admit) {
  Node_list list{key, {}};
  // Room for every node up front: on a tree of millions of files, growing by
  // doubling would hold up to twice the room at the peak of the run.
  list.nodes.reserve(count_nodes(top));
  std::vector<Node*> pending{&top};
  while (!pending.empty()) {
    Node& node = *pending.back();
    pending.pop_back();
    if (admit(node)) list.nodes.push_back(&node);
    pending.insert(pending.end(), node.children().rbegin(), node.children().rend());
  }
  // Sorted by the first eight bytes of the key held beside each node, so
  // that most comparisons touch no node; only equal heads look further.
  std::vector<std::pair<std::uint64_t, Node*>> keyed;
  keyed.reserve(list.nodes.size());
  for (Node* node : list.nodes) keyed.emplace_back(key_head(*node, key), node);
  std::sort(keyed.begin(), keyed.end(), [key](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return key != Node_key::size && memo_of(*a.second, key) < memo_of(*b.second, key);
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) list.nodes[i] = keyed[i].second;
  return list;
}

bool no_unique_flag(const Node& node) {
  return !node.size_unique && !node.partial_hash_unique && !node.full_hash_unique;
}

}  // namespace

bool same_key(const Node& a, const Node& b, Node_key key) {
  return key == Node_key::size ? a.size == b.size : memo_of(a, key) == memo_of(b, key);
}

Node_list collect_by_size(Node& top) {
  return walk(top, Node_key::size, [](Node& node) { return node.parent != nullptr; });
}

Node_list collect_by_partial_hash(Node& top) {
  return walk(top, Node_key::partial_hash,
              [](Node& node) { return !node.size_unique && node.parent != nullptr && node.calc_partial_hash(); });
}

Node_list collect_by_full_hash(Node& top) {
  return walk(top, Node_key::full_hash, [](Node& node) {
    return !node.size_unique && !node.partial_hash_unique && node.parent != nullptr && node.calc_full_hash();
  });
}

Node_list collect_non_unique_by_full_hash(Node& top) {
  return walk(top, Node_key::full_hash,
              [](Node& node) { return no_unique_flag(node) && node.parent != nullptr && node.calc_full_hash(); });
}

Node_list collect_files_by_full_hash(Node& top) {
  return walk(top, Node_key::full_hash, [](Node& node) {
    return no_unique_flag(node) && node.parent != nullptr && !node.is_dir && node.calc_full_hash();
  });
}
