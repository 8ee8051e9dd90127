#include "collections.h"

namespace {

// Gathers `top` and every node below it that `admit` lets in, parents before
// children and children in their order, descending into every directory
// whatever the outcome; without recursion, so that a tree of any depth is
// walked. Then orders them by key, keeping the walk's order within a key.
template <typename Admit>
Node_list walk(Node& top, Node_key key, const Admit& admit) {
  Node_list list{key, {}};
  std::vector<Node*> pending{&top};
  while (!pending.empty()) {
    Node& node = *pending.back();
    pending.pop_back();
    if (admit(node)) list.nodes.push_back(&node);
    pending.insert(pending.end(), node.children().rbegin(), node.children().rend());
  }
  const auto less = [key](const Node* a, const Node* b) {
    switch (key) {
      case Node_key::size:
        return a->size < b->size;
      case Node_key::partial_hash:
        return a->memoized_partial_hash < b->memoized_partial_hash;
      case Node_key::full_hash:
        return a->memoized_full_hash < b->memoized_full_hash;
    }
    return false;
  };
  std::stable_sort(list.nodes.begin(), list.nodes.end(), less);
  return list;
}

bool no_unique_flag(const Node& node) {
  return !node.size_unique && !node.partial_hash_unique && !node.full_hash_unique;
}

}  // namespace

bool same_key(const Node& a, const Node& b, Node_key key) {
  switch (key) {
    case Node_key::size:
      return a.size == b.size;
    case Node_key::partial_hash:
      return a.memoized_partial_hash == b.memoized_partial_hash;
    case Node_key::full_hash:
      return a.memoized_full_hash == b.memoized_full_hash;
  }
  return false;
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
