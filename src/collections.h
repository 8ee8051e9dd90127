// The tree walks that gather nodes by size or digest. A walk asks for a
// digest only after every test that costs nothing has passed, so the walks
// decide which files are ever read.
//
// What a walk gathers is one array of pointers sorted by key, not a map of
// sets: a pass over millions of files then costs a pointer a file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "node.h"

// The key a walk gathers by.
enum class Node_key { size, partial_hash, full_hash };

// Nodes gathered by a walk, in ascending order of their key, so that the
// nodes of one key form a run; within a run in no particular order.
struct Node_list {
  Node_key key;
  std::vector<Node*> nodes;
};

bool same_key(const Node& a, const Node& b, Node_key key);

// Calls `each` with every run of nodes of one key, as a std::span<Node* const>,
// in key order.
template <typename Each>
void for_each_run(const Node_list& list, const Each& each) {
  const std::vector<Node*>& nodes = list.nodes;
  for (auto begin = nodes.begin(); begin != nodes.end();) {
    const auto end =
        std::find_if(begin + 1, nodes.end(), [&](const Node* node) { return !same_key(*node, **begin, list.key); });
    each(std::span<Node* const>(begin, end));
    begin = end;
  }
}

// Each walk gathers `top` and every node below it that its admission rule
// lets in.
// Every node but the root, by size.
Node_list collect_by_size(Node& top);
// Nodes of a size shared, by partial digest.
Node_list collect_by_partial_hash(Node& top);
// Nodes whose size and partial digest are shared, by full digest.
Node_list collect_by_full_hash(Node& top);
// Nodes with no unique mark, by full digest.
Node_list collect_non_unique_by_full_hash(Node& top);
// The files of those, by full digest.
Node_list collect_files_by_full_hash(Node& top);
