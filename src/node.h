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
#include <set>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "digest_memo.h"
#include "platform/native.h"
#include "platform/platform.h"

class Node;

// Distinct nodes, ordered by identity.
using Node_group = std::set<Node*>;
using Node_groups_by_size = std::map<std::uint64_t, Node_group>;
// Keyed by digest text, in byte order.
using Node_groups_by_hash = std::map<std::string, Node_group>;

// Names are interned: every file of a directory shares one copy of the
// directory's path, and equal file names share one copy.
using Interned_name = boost::flyweight<native_string>;

class Node {
 public:
  Node(Node* parent, native_string dir_name, native_string file_name, bool is_dir);
  // A file of directory `parent`, sharing its directory's interned path: no
  // lookup of the path for every file.
  Node(Node& parent, native_string file_name);

  // For a directory its own path, for a file its directory's path followed
  // by its name.
  native_string get_full_name() const;

  // Fills a starting directory and everything below it from the file system;
  // false when it cannot be opened or listed and is to be left out.
  bool scan();

  // A directory's own name within its parent, without the separator.
  native_string dir_entry_name() const;

  // Compute and memoize the digests; false when none can be had now.
  bool calc_partial_hash();
  bool calc_full_hash();
  // The memoized digest text, computed first when still unknown.
  std::string get_partial_hash();
  std::string get_full_hash();

  // The tree walks: each inserts this node and every node below it that its
  // admission rule lets in.
  void collect_by_size(Node_groups_by_size& groups);
  void collect_by_partial_hash(Node_groups_by_hash& groups);
  void collect_by_full_hash(Node_groups_by_hash& groups);
  void collect_non_unique_by_full_hash(Node_groups_by_hash& groups);
  void collect_files_by_full_hash(Node_groups_by_hash& groups);

  Digest_memo memoized_partial_hash;
  Digest_memo memoized_full_hash;
  Node* parent;
  // Always ends with a separator.
  Interned_name dir_name;
  // Empty for a directory.
  Interned_name file_name;
  // A file's length; a directory's sum over the children the scan kept.
  std::uint64_t size = 0;
  // What the scan recorded: a file or directory reached again must still be
  // this one, and a file must still have this last-write time.
  platform::Identity identity;
  platform::File_time last_write;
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
  // In the order the scan listed them; always empty for a file.
  std::vector<Node*> children;
  // It failed or changed during the run: said once, never asked again, and in
  // no finding. Set by the digest workers, read by all of them.
  std::atomic<bool> left_out{false};
};

// Frees `top` and every node still attached below it, without recursion.
void free_tree(Node* top);

// Diagnostic dumps, as the consistency checks print them.
native_ostream& dump(native_ostream& stream, const Node& node);
native_ostream& dump(native_ostream& stream, const Node_group& group);
