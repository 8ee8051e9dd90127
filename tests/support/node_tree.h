// Trees of nodes for the in-process tests: built by hand or by scan(), freed
// with the object.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "node.h"
#include "support/digest_here.h"

inline const std::string part_attr = memo_attribute("TWS_PART_SHA512");
inline const std::string full_attr = memo_attribute("TWS_FULL_SHA512");

// Frees a node and every node still attached below it.
struct Tree_deleter {
  void operator()(Node* top) const { free_tree(top); }
};
using Tree = std::unique_ptr<Node, Tree_deleter>;

// The root that joins the starting directories, as a run builds it.
inline Tree make_root() { return Tree(new Node(nullptr, "/")); }

// A starting directory below `root`, scanned and attached as a run does it.
inline Node& add_starting_dir(Node& root, const std::string& path) {
  Node* dir = new Node(&root, path);
  dir->scan();
  root.add_child(dir);
  return *dir;
}

// The node at or below `node` whose full name is `name`, or null.
inline Node* search(Node& node, const std::string& name) {
  if (node.get_full_name() == name) return &node;
  for (Node* child : node.children()) {
    if (Node* found = search(*child, name)) return found;
  }
  return nullptr;
}

inline Node& find(Node& root, const std::string& name) {
  Node* found = search(root, name);
  if (found == nullptr) throw std::runtime_error("no node " + name);
  return *found;
}
