#include "equal_groups.h"

#include <map>
#include <utility>

namespace {

// The members of one digest's run split by kind and size. A file whose bytes
// are exactly a directory's digest input has that directory's digest; only
// records of one kind and one size may count as equal.
std::vector<std::vector<Node*>> split_by_kind_and_size(std::span<Node* const> same_digest) {
  std::map<std::pair<bool, std::uint64_t>, std::vector<Node*>> parts;
  for (Node* record : same_digest) parts[{static_cast<bool>(record->is_dir), record->size}].push_back(record);
  std::vector<std::vector<Node*>> groups;
  groups.reserve(parts.size());
  for (auto& part : parts) groups.push_back(std::move(part.second));
  return groups;
}

}  // namespace

std::vector<bool> below_equal_dirs(const Index& index, const Groups& full) {
  // Every group is chosen before any subtree is hidden.
  std::vector<const Node*> equal_dirs;
  full.for_each_run([&](std::span<Node* const> same_digest) {
    for (const std::vector<Node*>& group : split_by_kind_and_size(same_digest)) {
      if (group.size() < 2 || !group.front()->is_dir || group.front()->size == 0) continue;
      equal_dirs.insert(equal_dirs.end(), group.begin(), group.end());
    }
  });
  std::vector<bool> hidden(index.size(), false);
  std::vector<const Node*> below;
  for (const Node* dir : equal_dirs) {
    below.assign(dir->children().begin(), dir->children().end());
    while (!below.empty()) {
      const Node* const record = below.back();
      below.pop_back();
      // A subtree hidden already is hidden whole.
      if (hidden[record->id]) continue;
      hidden[record->id] = true;
      below.insert(below.end(), record->children().begin(), record->children().end());
    }
  }
  return hidden;
}

void add_equal_groups(const Index& index, const Groups& full, const Digest_table& digests,
                      const std::vector<bool>& hidden, const std::vector<bool>& in_common, Results& results) {
  // The groups are chosen first and named together, in one walk.
  std::vector<std::vector<Node*>> groups;
  full.for_each_run([&](std::span<Node* const> same_digest) {
    std::vector<Node*> shown;
    for (Node* record : same_digest) {
      if (!hidden[record->id]) shown.push_back(record);
    }
    if (shown.size() < 2) return;
    for (std::vector<Node*>& group : split_by_kind_and_size(shown)) {
      if (group.size() < 2 || group.front()->size == 0) continue;
      std::erase_if(group, [&](const Node* record) { return in_common[record->id]; });
      if (group.size() >= 2) groups.push_back(std::move(group));
    }
  });
  // Each name goes straight to its group's paths, which are sorted once all
  // are there.
  std::vector<const Node*> members;
  std::vector<std::size_t> group_of;
  std::vector<Name_set::sequence_type> paths(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    members.insert(members.end(), groups[g].begin(), groups[g].end());
    group_of.insert(group_of.end(), groups[g].size(), g);
    paths[g].reserve(groups[g].size());
  }
  for_each_full_name(index, members, [&](std::size_t place, native_string&& name) {
    paths[group_of[place]].push_back(std::move(name));
  });
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const Node& first = *groups[g].front();
    results[first.size].insert(Equal_group{static_cast<bool>(first.is_dir), first.size,
                                           name_set_of(std::move(paths[g])), *digests.find(first)});
  }
}
