#include "node.h"

Node::Node(Node* parent, native_string dir_name, native_string file_name, bool is_dir)
    : parent(parent), is_dir(is_dir) {
  TWS_ASSERT(!dir_name.empty() && dir_name[dir_name.size() - 1] == path_separator);
  this->dir_name = std::move(dir_name);
  this->file_name = std::move(file_name);
}

native_string Node::get_full_name() const {
  if (is_dir) return dir_name.get();
  return dir_name.get() + file_name.get();
}

Node::Node(Node& parent, native_string file_name)
    : parent(&parent), dir_name(parent.dir_name), file_name(std::move(file_name)), is_dir(false) {}

native_string Node::dir_entry_name() const {
  const native_string& path = dir_name.get();
  const std::size_t parent_length = parent != nullptr ? parent->dir_name.get().size() : 0;
  TWS_ASSERT(is_dir && path.size() > parent_length);
  return path.substr(parent_length, path.size() - parent_length - 1);
}

void free_tree(Node* top) {
  std::vector<Node*> pending{top};
  while (!pending.empty()) {
    Node* node = pending.back();
    pending.pop_back();
    pending.insert(pending.end(), node->children.begin(), node->children.end());
    delete node;
  }
}

native_ostream& dump(native_ostream& stream, const Node& node) {
  stream << "Node. size=" << node.size << " ";
  if (node.is_dir) {
    stream << "directory. dir_name=" << node.dir_name.get();
  } else {
    stream << "file. dir_name=" << node.dir_name.get() << " file_name=" << node.file_name.get();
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
