// The scanned trees as a plain index: one record for every file and
// directory the scan kept, and the root that joins the starting directories.
//
// A record holds what the scan measured (name, size, last-write time,
// identity, parent, children) and what the scan left out below a directory.
// It does no I/O and holds no digest: the stages that follow the scan keep
// their results in tables of their own, by the record's id. The one mark a
// record takes after the scan is `left_out`, for a file or directory that
// failed or changed when the run reached it again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "platform/native.h"
#include "platform/platform.h"
#include "short_name.h"

// A node is kept small, since a run holds one for every file it scans: a file
// keeps its name in the node itself when the name is short, and reaches its
// directory's path, device and mount through its parent.
class Node {
 public:
  // A directory whose whole path is `path` (which ends with a separator): a
  // starting directory, or the root that joins them (no parent).
  Node(Node* parent, native_string path);
  // Subdirectory `name` of directory `parent`.
  static Node* subdir(Node& parent, native_string_view name);
  // File `file_name` of directory `parent`.
  Node(Node& parent, native_string_view file_name);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Nodes come from a store of node-sized room, with no allocator header.
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, void* where) noexcept { return ::operator new(size, where); }
  static void operator delete(void* node) noexcept;

  // A directory's own path; a file's directory's path. Ends with a separator.
  // Made from the names on the way up, so that no directory keeps a path.
  native_string dir_name() const;
  // Empty for a directory.
  native_string_view file_name() const { return is_dir ? native_string_view() : file_name_.view(); }
  // For a directory its own path, for a file its directory's path followed
  // by its name.
  native_string get_full_name() const;
  // A directory's own name within its parent, without the separator.
  native_string dir_entry_name() const;
  // A directory that keeps its whole path: a starting directory or the root.
  bool has_whole_path() const { return is_dir && dir_->whole_path; }

  // In the order the scan listed them; always empty for a file.
  const std::vector<Node*>& children() const;
  void add_child(Node* child);
  // Adds `children`, in their order, in room of their number: a listing
  // gathers its children elsewhere and adds them once it is done.
  void add_children(std::span<Node* const> children);
  // Detaches `child` (not freed).
  void remove_child(Node* child);

  // What the scan recorded: a file or directory reached again must still be
  // this one. A file shares its directory's device and mount.
  platform::Identity identity() const;
  void set_identity(const platform::Identity& identity);
  // The identity's file number alone, read from the record itself: two
  // records of other numbers are other files, told apart without a look at
  // their directories.
  std::uint64_t file_number() const { return index_; }

  Node* parent;
  // A file's length; a directory's sum over the children the scan kept.
  std::uint64_t size = 0;
  // A file must still have this last-write time when it is read.
  platform::File_time last_write;

 private:
  // The directory's path (its own, or a file's directory's) followed by `tail`.
  native_string path_with(native_string_view tail) const;

  // What only a directory has. From a store of its own, as nodes are: the
  // scan's workers make one for every directory they list, and room taken
  // in batches spares them a wait for the heap's lock each time.
  struct Dir_part {
    static void* operator new(std::size_t size);
    static void operator delete(void* part) noexcept;

    // The whole path of a starting directory or the root; the name within
    // its parent of any other directory.
    native_string name;
    std::uint64_t device = 0;
    std::uint64_t mount = 0;
    std::vector<Node*> children;
    bool whole_path = false;
  };
  // A file keeps its name, a directory what only a directory has.
  union {
    Short_name file_name_;
    Dir_part* dir_;
  };
  std::uint64_t index_ = 0;
  std::uint64_t birth_ = 0;

 public:
  // Its place in the index's depth-first order, given once the scan is done.
  std::uint32_t id = 0;
  bool last_write_valid : 1 = false;
  bool is_dir : 1;
  // A directory the user named, reached again by the path the user gave.
  bool is_starting_dir : 1 = false;
  // A directory that holds something the scan left out (a dot-directory, a
  // link, a special file, a mount point, an entry it could not measure or
  // list), or a directory above one: it was not wholly compared, so it has no
  // digest and is never called equal to another.
  bool incomplete : 1 = false;
  // It failed or changed when the run reached it again: said once, never
  // asked again, and in no finding. Set by the digest workers, read by all
  // of them.
  std::atomic<bool> left_out{false};
};

// Frees `top` and every node still attached below it, without recursion.
void free_tree(Node* top);

// Gives `each` the full name (as get_full_name() gives it) of every record of
// `records` with its place there. The records are taken in the order of the
// index, each building on the path of the one before: a name deep in a tree
// costs its own length and the directories that differ from the last name's,
// not a climb through every directory above it, and records between those
// asked for cost nothing.
void for_each_full_name(const std::vector<const Node*>& records,
                        const std::function<void(std::size_t place, native_string&& name)>& each);
// The same names in the order of `records`.
std::vector<native_string> full_names(const std::vector<const Node*>& records);

// The scanned trees: the root, and every record below it by id. Ids follow
// the depth-first order (a directory before its children, children in the
// order the scan listed them), so every record comes after the directories
// above it.
class Index {
 public:
  Index();
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  Node& root() { return *root_; }
  const Node& root() const { return *root_; }

  // Gives every record its id; done once the tree is complete. `records`,
  // when known, is how many there are, or more: the walk that counts them is
  // then saved.
  void number(std::size_t records = 0);
  // Records, the root included; valid once numbered.
  std::size_t size() const { return by_id_.size(); }
  Node& operator[](std::uint32_t id) const { return *by_id_[id]; }
  const std::vector<Node*>& records() const { return by_id_; }

 private:
  Node* root_;
  std::vector<Node*> by_id_;
};
