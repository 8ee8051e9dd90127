// One file or directory of the scanned trees, or the root that joins them.
//
// The tree is built once by scan() and then only annotated: the passes set
// flags, the digests fill the two memo strings, and the pruning empties the
// children of directories that have an equal twin. Nodes are never freed
// during a run; collections and findings hold plain pointers to them.
#pragma once

#include <atomic>
#include <boost/flyweight.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "digest_memo.h"
#include "platform/native.h"
#include "platform/platform.h"
#include "short_name.h"

class Node;

// Distinct nodes, ordered by identity.
using Node_group = std::set<Node*>;

// Directory paths are interned: the files of a directory reach its path
// through their parent, and equal paths share one copy.
using Interned_name = boost::flyweight<native_string>;

// A node is kept small, since a run holds one for every file it scans: a file
// keeps its name in the node itself when the name is short, its directory's
// path, device and mount through its parent, and no room for children.
class Node {
 public:
  // A directory at `path`, which ends with a separator; the root that joins
  // the starting directories has no parent.
  Node(Node* parent, native_string path);
  // File `file_name` of directory `parent`.
  Node(Node& parent, native_string_view file_name);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Nodes come from a store of node-sized room, with no allocator header.
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, void* where) noexcept { return ::operator new(size, where); }
  static void operator delete(void* node) noexcept;

  // A directory's own path; a file's directory's path. Ends with a separator.
  const native_string& dir_name() const;
  // Empty for a directory.
  native_string_view file_name() const { return file_name_.view(); }
  // For a directory its own path, for a file its directory's path followed
  // by its name.
  native_string get_full_name() const;
  // A directory's own name within its parent, without the separator.
  native_string dir_entry_name() const;

  // In the order the scan listed them; always empty for a file.
  const std::vector<Node*>& children() const;
  void add_child(Node* child);
  // Detaches `child` (not freed).
  void remove_child(Node* child);
  // Detaches every child (none is freed).
  void detach_children();

  // What the scan recorded: a file or directory reached again must still be
  // this one. A file shares its directory's device and mount.
  platform::Identity identity() const;
  void set_identity(const platform::Identity& identity);

  // Fills a starting directory and everything below it from the file system,
  // listing on `workers` threads; false when it cannot be opened or listed
  // and is to be left out.
  bool scan(unsigned workers = 1);

  // Compute and memoize the digests; false when none can be had now.
  bool calc_partial_hash();
  bool calc_full_hash();

  Digest_memo memoized_partial_hash;
  Digest_memo memoized_full_hash;
  Node* parent;
  // A file's length; a directory's sum over the children the scan kept.
  std::uint64_t size = 0;
  // A file must still have this last-write time when it is read.
  platform::File_time last_write;

 private:
  // What only a directory has.
  struct Dir_part {
    Interned_name path;
    std::uint64_t device = 0;
    std::uint64_t mount = 0;
    std::vector<Node*> children;
  };
  std::unique_ptr<Dir_part> dir_;
  Short_name file_name_;
  std::uint64_t index_ = 0;
  std::uint64_t birth_ = 0;

 public:
  bool last_write_valid : 1 = false;
  bool is_dir : 1;
  // A directory the user named, reached again by the path the user gave.
  bool is_starting_dir : 1 = false;
  bool size_unique : 1 = false;
  bool partial_hash_unique : 1 = false;
  bool full_hash_unique : 1 = false;
  bool in_common_files_group : 1 = false;
  // A directory that holds something the scan left out (a dot-directory, a
  // link, a special file, a mount point, an entry it could not measure or
  // list), or a directory above one: it was not wholly compared, so it has no
  // digest and is never called equal to another.
  bool incomplete : 1 = false;
  // It failed or changed during the run: said once, never asked again, and in
  // no finding. Set by the digest workers, read by all of them.
  std::atomic<bool> left_out{false};
};

// Frees `top` and every node still attached below it, without recursion.
void free_tree(Node* top);

// Diagnostic dumps, as the consistency checks print them.
native_ostream& dump(native_ostream& stream, const Node& node);
native_ostream& dump(native_ostream& stream, const Node_group& group);
