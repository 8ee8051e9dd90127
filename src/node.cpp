#include "node.h"

#include <algorithm>

#include "slab_store.h"

namespace {

using Node_store = Slab_store<sizeof(Node), alignof(Node)>;

}  // namespace

void* Node::operator new(std::size_t size) {
  TWS_ASSERT(size == sizeof(Node));
  return Node_store::shared().take();
}

void Node::operator delete(void* node) noexcept {
  if (node != nullptr) Node_store::shared().give(node);
}

Node::Node(Node* parent, native_string path) : parent(parent), dir_(new Dir_part), is_dir(true) {
  TWS_ASSERT(!path.empty() && path[path.size() - 1] == path_separator);
  dir_->path = std::move(path);
}

Node::Node(Node& parent, native_string_view file_name) : parent(&parent), file_name_(file_name), is_dir(false) {
  TWS_ASSERT(parent.is_dir);
}

const native_string& Node::dir_name() const { return is_dir ? dir_->path.get() : parent->dir_->path.get(); }

native_string Node::get_full_name() const {
  if (is_dir) return dir_name();
  native_string name = dir_name();
  name += file_name();
  return name;
}

native_string Node::dir_entry_name() const {
  const native_string& path = dir_name();
  const std::size_t parent_length = parent != nullptr ? parent->dir_name().size() : 0;
  TWS_ASSERT(is_dir && path.size() > parent_length);
  return path.substr(parent_length, path.size() - parent_length - 1);
}

const std::vector<Node*>& Node::children() const {
  static const std::vector<Node*> none;
  return is_dir ? dir_->children : none;
}

void Node::add_child(Node* child) {
  TWS_ASSERT(is_dir);
  dir_->children.push_back(child);
}

void Node::remove_child(Node* child) {
  TWS_ASSERT(is_dir);
  std::erase(dir_->children, child);
}

void Node::detach_children() {
  TWS_ASSERT(is_dir);
  dir_->children.clear();
}

platform::Identity Node::identity() const {
  const Dir_part& owner = is_dir ? *dir_ : *parent->dir_;
  return platform::Identity{owner.device, index_, owner.mount, birth_};
}

void Node::set_identity(const platform::Identity& identity) {
  if (is_dir) {
    dir_->device = identity.device;
    dir_->mount = identity.mount;
  } else {
    TWS_ASSERT(identity.device == parent->dir_->device && identity.mount == parent->dir_->mount);
  }
  index_ = identity.index;
  birth_ = identity.birth;
}

void free_tree(Node* top) {
  std::vector<Node*> pending{top};
  while (!pending.empty()) {
    Node* node = pending.back();
    pending.pop_back();
    pending.insert(pending.end(), node->children().begin(), node->children().end());
    delete node;
  }
}

native_ostream& dump(native_ostream& stream, const Node& node) {
  stream << "Node. size=" << node.size << " ";
  if (node.is_dir) {
    stream << "directory. dir_name=" << node.dir_name();
  } else {
    stream << "file. dir_name=" << node.dir_name() << " file_name=" << node.file_name();
  }
  stream << " size_unique=" << (node.size_unique ? "1" : "0")
         << " partial_hash_unique=" << (node.partial_hash_unique ? "1" : "0")
         << " full_hash_unique=" << (node.full_hash_unique ? "1" : "0");
  if (!node.memoized_partial_hash.empty()) {
    stream << " memoized_partial_hash=" << widen(node.memoized_partial_hash.text());
  }
  if (!node.memoized_full_hash.empty()) stream << " memoized_full_hash=" << widen(node.memoized_full_hash.text());
  stream << "\n";
  return stream.flush();
}

native_ostream& dump(native_ostream& stream, const Node_group& group) {
  stream << "Node_group:\n" << std::flush;
  for (const Node* node : group) {
    dump(stream, *node);
    stream << "\n" << std::flush;
  }
  stream << "*** end ***\n" << std::flush;
  return stream;
}
