// Common files: sets of directories that hold copies of the same files under
// three or more names, reported once per set instead of once per file.
#include "collections.h"
#include "findings.h"

namespace {

// What one set of directories holds in common, gathered over every digest
// whose copies lie in exactly those directories.
struct Shared_by_dirs {
  Name_set file_names;
  Name_set dir_names;
  Node_group files;
  std::uint64_t total_size = 0;
  std::map<std::string, Name_set> copies;
};

}  // namespace

void find_common_files(Node& root, Results& results) {
  // Keyed by the set of directory paths itself: two different sets never
  // share a key.
  std::map<Name_set, Shared_by_dirs> by_dir_set;
  for_each_run(collect_files_by_full_hash(root), [&](std::span<Node* const> same_digest) {
    if (same_digest.size() < 2) return;
    const std::string digest = same_digest.front()->memoized_full_hash.text();
    // Copies are files of one size and one digest: a file whose memo is
    // stale or copied from another file may share the digest text only.
    std::map<std::uint64_t, Node_group> by_size;
    for (Node* file : same_digest) by_size[file->size].insert(file);
    for (const auto& [size, copies] : by_size) {
      Name_set dir_names;
      Name_set file_names;
      for (const Node* file : copies) {
        dir_names.insert(file->dir_name());
        file_names.emplace(file->file_name());
      }
      // Copies that all lie in one directory are left to the equal groups.
      if (dir_names.size() == 1) continue;
      Shared_by_dirs& shared = by_dir_set[dir_names];
      shared.file_names.merge(file_names);
      shared.dir_names = std::move(dir_names);
      for (Node* file : copies) {
        shared.files.insert(file);
        shared.total_size += file->size;
        shared.copies[digest].insert(file->get_full_name());
      }
    }
  });

  for (auto& [key, shared] : by_dir_set) {
    if (shared.file_names.size() <= 2 || shared.total_size == 0) continue;
    for (Node* file : shared.files) file->in_common_files_group = true;
    results[shared.total_size].insert(Common_files_group{std::move(shared.dir_names), std::move(shared.file_names),
                                                         shared.total_size, std::move(shared.copies)});
  }
}
