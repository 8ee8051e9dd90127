#include "equal_groups.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <utility>

namespace {

// The findings chosen so far: the members of each, and for the directory
// findings, each member's finding and each finding's first member (by path),
// where the copies that pruning hid are looked for.
class Chosen {
 public:
  Chosen(const Equal_dirs& equal_dirs, const std::vector<bool>& in_common, const Storage& storage)
      : equal_dirs_(equal_dirs), in_common_(in_common), storage_(storage) {}

  // Takes the members of `content` that make a finding, if any do.
  void take(std::span<Node* const> content) {
    const std::vector<Node*>& found = members_of(content);
    const auto unit = [&](const Node& record) { return storage_.unit(record); };
    if (count_distinct(found, unit) < 2) return;
    if (found.front()->is_dir) {
      const Node* first = nullptr;
      native_string first_path;
      for (const Node* member : found) {
        native_string path = member->get_full_name();
        if (first == nullptr || path < first_path) first = member, first_path = std::move(path);
      }
      for (const Node* member : found) dir_finding_of_[member->id] = first_of_.size();
      first_of_.push_back(first);
    }
    members.insert(members.end(), found.begin(), found.end());
    ends.push_back(members.size());
  }

  // The findings' members, one finding's after another's, and where each
  // finding's end: one room for all, where a room of each would be an
  // allocation for each of hundreds of thousands.
  std::vector<Node*> members;
  std::vector<std::size_t> ends;

 private:
  // The members of a finding: those outside every equal directory (but the
  // files of common-files findings); with one file or directory alone
  // outside, its copies in the first member of each finding they lie in.
  // In room kept from one content to the next.
  const std::vector<Node*>& members_of(std::span<Node* const> content) {
    std::vector<Node*>& outside = outside_;
    std::vector<Node*>& inside = inside_;
    outside.clear();
    inside.clear();
    for (Node* record : content) {
      if (equal_dirs_.hidden[record->id]) {
        inside.push_back(record);
      } else if (!in_common_[record->id]) {
        outside.push_back(record);
      }
    }
    const auto unit = [&](const Node& record) { return storage_.unit(record); };
    if (outside.empty() || inside.empty() || count_distinct(outside, unit) >= 2) return outside;
    std::vector<const Node*> firsts;
    for (const Node* copy : inside) {
      for (const Node* above = copy->parent; above != nullptr; above = above->parent) {
        const auto finding = dir_finding_of_.find(above->id);
        if (finding != dir_finding_of_.end()) firsts.push_back(first_of_[finding->second]);
      }
    }
    std::sort(firsts.begin(), firsts.end());
    for (Node* copy : inside) {
      for (const Node* above = copy->parent; above != nullptr; above = above->parent) {
        if (std::binary_search(firsts.begin(), firsts.end(), above)) {
          outside.push_back(copy);
          break;
        }
      }
    }
    return outside;
  }

  const Equal_dirs& equal_dirs_;
  const std::vector<bool>& in_common_;
  const Storage& storage_;
  std::vector<Node*> outside_;
  std::vector<Node*> inside_;
  std::unordered_map<std::uint32_t, std::size_t> dir_finding_of_;
  std::vector<const Node*> first_of_;
};

}  // namespace

Equal_dirs below_equal_dirs(const Index& index, const Groups& full, const Storage& storage) {
  // Every group is chosen before any subtree is hidden.
  Equal_dirs equal_dirs;
  const auto unit = [&](const Node& record) { return storage.unit(record); };
  for_each_content(full, [&](std::span<Node* const> content) {
    if (!content.front()->is_dir || content.front()->size == 0 || count_distinct(content, unit) < 2) return;
    equal_dirs.groups.members.insert(equal_dirs.groups.members.end(), content.begin(), content.end());
    equal_dirs.groups.run_ends.push_back(equal_dirs.groups.members.size());
  });
  std::vector<bool>& hidden = equal_dirs.hidden;
  hidden.assign(index.size(), false);
  std::vector<const Node*> below;
  for (const Node* dir : equal_dirs.groups.members) {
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
  return equal_dirs;
}

void add_equal_groups(const Groups& full, const Digest_table& digests, const Equal_dirs& equal_dirs,
                      const std::vector<bool>& in_common, const Storage& storage, Found& found) {
  Chosen chosen(equal_dirs, in_common, storage);
  // The directories first, each after those that may hold its copies: a
  // directory that holds another has more records below it.
  std::vector<std::span<Node* const>> dir_groups;
  equal_dirs.groups.for_each_run([&](std::span<Node* const> group) {
    if (std::any_of(group.begin(), group.end(), [&](const Node* dir) { return !equal_dirs.hidden[dir->id]; })) {
      dir_groups.push_back(group);
    }
  });
  std::stable_sort(dir_groups.begin(), dir_groups.end(), [&](const auto& a, const auto& b) {
    return storage.records_below(*a.front()) > storage.records_below(*b.front());
  });
  for (const std::span<Node* const> group : dir_groups) chosen.take(group);
  for_each_content(full, [&](std::span<Node* const> content) {
    if (!content.front()->is_dir && content.front()->size != 0) chosen.take(content);
  });

  // The groups are named together, in one walk, each name straight to its
  // place among all the groups' members, where each group's lie together.
  const std::vector<Node*>& members = chosen.members;
  std::vector<native_string> names(members.size());
  for_each_full_name(std::vector<const Node*>(members.begin(), members.end()),
                     [&](std::size_t place, native_string&& name) { names[place] = std::move(name); });
  const auto stored = [&](const Node& record) { return storage.storage(record); };
  for (std::size_t g = 0, begin = 0; g < chosen.ends.size(); begin = chosen.ends[g++]) {
    const std::size_t end = chosen.ends[g];
    const std::span<Node* const> group(members.data() + begin, end - begin);
    const Node& first = *group.front();
    const auto group_names = names.begin() + static_cast<std::ptrdiff_t>(begin);
    std::vector<Name_set> links;
    for (const std::vector<std::size_t>& set : shared_storage_sets(group, storage)) {
      Name_set::sequence_type linked;
      for (const std::size_t place : set) linked.push_back(group_names[static_cast<std::ptrdiff_t>(place)]);
      links.push_back(name_set_of(std::move(linked)));
    }
    std::sort(links.begin(), links.end());
    const std::uint64_t copies = count_distinct(group, stored);
    Name_set::sequence_type paths(std::make_move_iterator(group_names),
                                  std::make_move_iterator(names.begin() + static_cast<std::ptrdiff_t>(end)));
    found.add(first.size, Equal_group{static_cast<bool>(first.is_dir), first.size, name_set_of(std::move(paths)),
                                      *digests.find(first), first.size * (copies - 1), std::move(links)});
  }
}
