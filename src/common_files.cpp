// Common files: sets of directories that hold copies of the same files under
// three or more names, reported once per set instead of once per file.
#include <algorithm>
#include <vector>

#include "collections.h"
#include "findings.h"

namespace {

// What one set of directories holds in common, gathered over every digest
// whose copies lie in exactly those directories: the copies, one digest's
// after another's. Names are made only for the sets that become findings.
struct Shared_by_dirs {
  std::vector<Node*> files;
  std::uint64_t total_size = 0;
};

// The directories that hold `copies`, ordered by node: a directory is one
// node, so two different sets never share a key.
std::vector<const Node*> dirs_of(const std::vector<Node*>& copies) {
  std::vector<const Node*> dirs;
  dirs.reserve(copies.size());
  for (const Node* file : copies) dirs.push_back(file->parent);
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

Common_files_group finding_of(const Shared_by_dirs& shared, Name_set file_names) {
  Common_files_group group{{}, std::move(file_names), shared.total_size, {}};
  for (const Node* file : shared.files) {
    group.dir_names.insert(file->dir_name());
    group.copies[file->memoized_full_hash.text()].insert(file->get_full_name());
  }
  return group;
}

}  // namespace

void find_common_files(Node& root, Results& results) {
  std::map<std::vector<const Node*>, Shared_by_dirs> by_dir_set;
  for_each_run(collect_files_by_full_hash(root), [&](std::span<Node* const> same_digest) {
    if (same_digest.size() < 2) return;
    // Copies are files of one size and one digest: a file whose memo is
    // stale or copied from another file may share the digest text only.
    std::map<std::uint64_t, std::vector<Node*>> by_size;
    for (Node* file : same_digest) by_size[file->size].push_back(file);
    for (const auto& [size, copies] : by_size) {
      std::vector<const Node*> dirs = dirs_of(copies);
      // Copies that all lie in one directory are left to the equal groups.
      if (dirs.size() == 1) continue;
      Shared_by_dirs& shared = by_dir_set[std::move(dirs)];
      shared.files.insert(shared.files.end(), copies.begin(), copies.end());
      shared.total_size += size * copies.size();
    }
  });

  for (const auto& [dirs, shared] : by_dir_set) {
    if (shared.total_size == 0) continue;
    Name_set file_names;
    for (const Node* file : shared.files) file_names.emplace(file->file_name());
    if (file_names.size() <= 2) continue;
    for (Node* file : shared.files) file->in_common_files_group = true;
    results[shared.total_size].insert(finding_of(shared, std::move(file_names)));
  }
}
