#include "common_files.h"

#include <algorithm>
#include <boost/container_hash/hash.hpp>
#include <unordered_map>

namespace {

// What one set of directories holds in common, gathered over every digest
// whose copies lie in exactly those directories: the copies, one digest's
// after another's. Names are made only for the sets that become findings.
struct Shared_by_dirs {
  std::vector<Node*> files;
  std::uint64_t total_size = 0;
  std::uint64_t reclaimable = 0;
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

// `names` holds the full names of the shared files, in their order.
Common_files_group finding_of(const Shared_by_dirs& shared, const Digest_table& digests, const Storage& storage,
                              Name_set file_names, std::vector<native_string>::iterator names) {
  Common_files_group group{{}, std::move(file_names), shared.total_size, {}, shared.reclaimable, {}};
  for (const std::vector<std::size_t>& set : shared_storage_sets(shared.files, storage)) {
    Name_set::sequence_type linked;
    for (const std::size_t place : set) linked.push_back(names[static_cast<std::ptrdiff_t>(place)]);
    group.links.push_back(name_set_of(std::move(linked)));
  }
  std::sort(group.links.begin(), group.links.end());
  for (const Node* file : shared.files) {
    native_string& name = *names++;
    group.dir_names.insert(name.substr(0, name.size() - file->file_name().size()));
    group.copies[*digests.find(*file)].insert(std::move(name));
  }
  return group;
}

}  // namespace

std::vector<bool> find_common_files(const Index& index, const Groups& full, const Digest_table& digests,
                                    const std::vector<bool>& hidden, const Storage& storage, Found& found) {
  // By hash: each content looks its set up once, and a tree of sets would
  // cost a miss at each of its levels. Their order is of no matter: the
  // findings are sorted once all are found.
  std::unordered_map<std::vector<const Node*>, Shared_by_dirs, boost::hash<std::vector<const Node*>>> by_dir_set;
  const auto unit = [&](const Node& record) { return storage.unit(record); };
  const auto stored = [&](const Node& record) { return storage.storage(record); };
  std::vector<Node*> copies;
  for_each_content(full, [&](std::span<Node* const> content) {
    if (content.front()->is_dir) return;
    copies.clear();
    for (Node* file : content) {
      if (!hidden[file->id]) copies.push_back(file);
    }
    // Paths that all reach one file are no copies.
    const std::uint64_t files = count_distinct(copies, unit);
    if (files < 2) return;
    std::vector<const Node*> dirs = dirs_of(copies);
    // Copies that all lie in one directory are left to the equal groups.
    if (dirs.size() == 1) return;
    const std::uint64_t size = content.front()->size;
    Shared_by_dirs& shared = by_dir_set[std::move(dirs)];
    shared.files.insert(shared.files.end(), copies.begin(), copies.end());
    shared.total_size += size * files;
    const std::uint64_t distinct = storage.links_are_copies() ? count_distinct(copies, stored) : files;
    shared.reclaimable += size * (distinct - 1);
  });

  // The sets that become findings are chosen first and named together, in
  // one walk.
  std::vector<bool> in_common(index.size(), false);
  std::vector<std::pair<const Shared_by_dirs*, Name_set>> findings;
  std::vector<const Node*> listed;
  std::vector<native_string_view> distinct_names;
  for (const auto& [dirs, shared] : by_dir_set) {
    if (shared.total_size == 0) continue;
    // The names the copies go by, sorted once as views in room kept from set
    // to set: most sets have two or fewer, and are left before any name is
    // copied; the others' names are copied in that order.
    distinct_names.clear();
    for (const Node* file : shared.files) distinct_names.push_back(file->file_name());
    std::sort(distinct_names.begin(), distinct_names.end());
    const auto distinct_end = std::unique(distinct_names.begin(), distinct_names.end());
    if (distinct_end - distinct_names.begin() <= 2) continue;
    Name_set file_names;
    file_names.adopt_sequence(boost::container::ordered_unique_range,
                              Name_set::sequence_type(distinct_names.begin(), distinct_end));
    for (const Node* file : shared.files) in_common[file->id] = true;
    listed.insert(listed.end(), shared.files.begin(), shared.files.end());
    findings.emplace_back(&shared, std::move(file_names));
  }
  std::vector<native_string> names = full_names(listed);
  auto name = names.begin();
  for (auto& [shared, file_names] : findings) {
    found.add(shared->total_size, finding_of(*shared, digests, storage, std::move(file_names), name));
    name += static_cast<std::ptrdiff_t>(shared->files.size());
  }
  return in_common;
}
