#include "node.h"

Node::Node(Node* parent, native_string dir_name, native_string file_name, bool is_dir)
    : parent(parent),
      is_dir(is_dir),
      size_unique(false),
      partial_hash_unique(false),
      full_hash_unique(false),
      in_common_files_group(false) {
  TWS_ASSERT(!dir_name.empty() && dir_name[dir_name.size() - 1] == path_separator);
  this->dir_name = std::move(dir_name);
  this->file_name = std::move(file_name);
}

native_string Node::get_full_name() const {
  if (is_dir) return dir_name.get();
  return dir_name.get() + file_name.get();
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
    stream << " memoized_partial_hash=" << widen(node.memoized_partial_hash);
  }
  if (!node.memoized_full_hash.empty()) stream << " memoized_full_hash=" << widen(node.memoized_full_hash);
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
