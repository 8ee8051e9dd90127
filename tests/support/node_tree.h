// Indexes for the in-process tests: built by hand in memory, or scanned from
// a tree on disk, freed with the object.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "node.h"
#include "scan.h"
#include "stages.h"
#include "support/digest_here.h"

// A starting directory below the index's root, scanned and attached as a run
// does it; the index still needs numbering.
inline Node& add_starting_dir(Index& index, const std::string& path) {
  Node* dir = new Node(&index.root(), path);
  scan_tree(*dir);
  index.root().add_child(dir);
  return *dir;
}

// Every node of `top` and below, depth first in listing order: the order a
// pass takes files in. Without recursion, for trees of any depth.
inline std::vector<Node*> nodes_of(Node& top) {
  std::vector<Node*> nodes;
  std::vector<Node*> pending{&top};
  while (!pending.empty()) {
    Node* const node = pending.back();
    pending.pop_back();
    nodes.push_back(node);
    pending.insert(pending.end(), node->children().rbegin(), node->children().rend());
  }
  return nodes;
}

// The index of the given starting directories, scanned and numbered.
inline std::unique_ptr<Index> scanned_index(const std::vector<std::string>& starting_dirs) {
  auto index = std::make_unique<Index>();
  for (const std::string& dir : starting_dirs) add_starting_dir(*index, dir);
  index->number();
  return index;
}

// The node at or below `node` whose full name is `name`, or null.
inline Node* search(Node& node, const std::string& name) {
  std::vector<Node*> pending{&node};
  while (!pending.empty()) {
    Node* const candidate = pending.back();
    pending.pop_back();
    if (candidate->get_full_name() == name) return candidate;
    pending.insert(pending.end(), candidate->children().begin(), candidate->children().end());
  }
  return nullptr;
}

inline Node& find(Index& index, const std::string& name) {
  Node* found = search(index.root(), name);
  if (found == nullptr) throw std::runtime_error("no node " + name);
  return *found;
}

// An index made by hand, by path: a directory whose parent was made before
// goes below it, any other is a starting directory. Sizes are as given.
class Node_builder {
 public:
  Node& dir(const std::string& path, std::uint64_t size) {
    const std::size_t cut = path.find_last_of('/', path.size() - 2);
    const auto parent = dirs_.find(path.substr(0, cut + 1));
    Node* made = nullptr;
    if (parent == dirs_.end()) {
      made = new Node(&index_.root(), path);
      made->is_starting_dir = true;
      index_.root().add_child(made);
    } else {
      made = Node::subdir(*parent->second, path.substr(cut + 1, path.size() - cut - 2));
      parent->second->add_child(made);
    }
    made->size = size;
    dirs_[path] = made;
    return *made;
  }
  // A file of directory `dir_path`, which is made (with size 0) unless it was.
  // Each file is a file of its own (a number of its own on the directory's
  // device), unless it is a link of `link_of`, which lies on the same device.
  Node& file(const std::string& dir_path, const std::string& name, std::uint64_t size, const Node* link_of = nullptr) {
    if (dirs_.find(dir_path) == dirs_.end()) dir(dir_path, 0);
    Node& parent = *dirs_.at(dir_path);
    Node* const made = new Node(parent, name);
    made->size = size;
    platform::Identity identity = parent.identity();
    identity.index = link_of != nullptr ? link_of->identity().index : ++files_made_;
    made->set_identity(identity);
    parent.add_child(made);
    return *made;
  }
  // The index, numbered as the tree now stands.
  Index& numbered() {
    index_.number();
    return index_;
  }

 private:
  Index index_;
  std::map<std::string, Node*> dirs_;
  std::uint64_t files_made_ = 0;
};

// The stages of a run over `index`, as the pipeline runs them, with what
// each gave kept for a look.
struct Staged {
  std::unique_ptr<Index> index;
  std::vector<bool> shares_size;
  std::vector<bool> shares_partial;
  Full_stage full;
};

inline Staged run_stages(std::unique_ptr<Index> index, const Digest_settings& settings = {}) {
  Partial_stage partial = run_partial_stage(*index, settings);
  Staged staged{std::move(index), partial.shares_size, partial.shares_partial, {}};
  staged.full = run_full_stage(*staged.index, settings, std::move(partial));
  return staged;
}

// A digest's text, or "" for none.
inline std::string text_of(const Digest* digest) { return digest != nullptr ? digest_text(*digest) : std::string(); }

// An index whose digests are set by hand, as the full stage leaves them:
// for the searches, which look at nothing else.
class Hand_index {
 public:
  // A file of directory `dir_path` (made when new, its size growing by the
  // file's) whose full digest text is `digest`.
  // A link of `link_of` when given.
  Node* file(const std::string& dir_path, const std::string& name, std::uint64_t size, const std::string& digest,
             const Node* link_of = nullptr) {
    const bool known = dirs_.count(dir_path) != 0;
    Node& dir = known ? *dirs_.at(dir_path) : *(dirs_[dir_path] = &builder_.dir(dir_path, 0));
    Node& made = builder_.file(dir_path, name, size, link_of);
    dir.size += size;
    digests_.emplace_back(&made, digest);
    return &made;
  }
  // A directory of `size` bytes with full digest text `digest`.
  Node* dir(const std::string& path, std::uint64_t size, const std::string& digest) {
    Node& made = builder_.dir(path, size);
    dirs_[path] = &made;
    digests_.emplace_back(&made, digest);
    return &made;
  }
  // Numbers the index and gives the full stage: every record given a
  // digest, in runs of one digest.
  Full_stage full_stage() {
    Index& index = builder_.numbered();
    Full_stage stage{Digest_table(index.size()), {}};
    for (const auto& [record, text] : digests_) {
      Digest digest;
      if (!parse_digest_text(text, digest)) throw std::runtime_error("no digest text: " + text);
      stage.digests.set(*record, digest);
    }
    stage.groups = digest_groups(index, stage.digests, std::vector<bool>(index.size(), true));
    return stage;
  }
  Index& index() { return builder_.numbered(); }

 private:
  Node_builder builder_;
  std::map<std::string, Node*> dirs_;
  std::vector<std::pair<Node*, std::string>> digests_;
};
