#include "storage.h"

#include <algorithm>
#include <map>
#include <utility>

namespace {

// A 64-bit finalizer (splitmix64): every bit of the input moves every bit of
// the output, so that sums of mixed identities tell multisets apart.
std::uint64_t mix(std::uint64_t value) {
  value += 0x9e3779b97f4a7c15ULL;
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
  return value ^ (value >> 31);
}

// What a file adds to the key of each directory above it.
Storage_key dir_share(const Node& file) {
  const platform::Identity identity = file.identity();
  return Storage_key{1, mix(identity.device ^ mix(identity.index)), mix(mix(identity.device) + identity.index)};
}

void add(Storage_key& sum, const Storage_key& share) {
  sum.first += share.first;
  sum.second += share.second;
  sum.third += share.third;
}

}  // namespace

Storage_key file_storage(const Node& file) {
  const platform::Identity identity = file.identity();
  return Storage_key{identity.device, identity.index, 0};
}

Storage::Storage(const Index& index, const Groups& full, bool links_are_copies) : links_are_copies_(links_are_copies) {
  dirs_.reserve(static_cast<std::size_t>(
      std::count_if(full.members.begin(), full.members.end(), [](const Node* member) { return member->is_dir; })));
  for (const Node* member : full.members) {
    if (member->is_dir) dirs_.push_back(Dir_entry{{}, member->id, 0});
  }
  std::sort(dirs_.begin(), dirs_.end(), [](const Dir_entry& a, const Dir_entry& b) { return a.id < b.id; });
  // Depth first, each directory is closed when a record outside it comes:
  // its sums then go to the directory above it. Only the trees of the
  // directories wanted are walked, each once.
  struct Open {
    const Node* dir;
    Storage_key key;
    std::uint32_t records_below;
  };
  std::vector<Open> way;
  const auto close = [&] {
    const Open closed = way.back();
    way.pop_back();
    const auto found = std::lower_bound(dirs_.begin(), dirs_.end(), closed.dir->id,
                                        [](const Dir_entry& entry, std::uint32_t id) { return entry.id < id; });
    if (found != dirs_.end() && found->id == closed.dir->id) {
      found->key = closed.key;
      found->records_below = closed.records_below;
    }
    if (way.empty()) return;
    add(way.back().key, closed.key);
    way.back().records_below += closed.records_below + 1;
  };
  std::size_t walked_until = 0;
  for (const Dir_entry& start : dirs_) {
    if (start.id < walked_until) continue;
    way.push_back({&index[start.id], {}, 0});
    std::size_t id = start.id + 1;
    for (; id < index.size(); ++id) {
      const Node& record = index[static_cast<std::uint32_t>(id)];
      while (!way.empty() && way.back().dir != record.parent) close();
      if (way.empty()) break;
      if (record.is_dir) {
        way.push_back({&record, {}, 0});
      } else {
        add(way.back().key, dir_share(record));
        ++way.back().records_below;
      }
    }
    while (!way.empty()) close();
    walked_until = id;
  }
}

const Storage::Dir_entry& Storage::entry(const Node& dir) const {
  const auto found = std::lower_bound(dirs_.begin(), dirs_.end(), dir.id,
                                      [](const Dir_entry& entry, std::uint32_t id) { return entry.id < id; });
  TWS_ASSERT(found != dirs_.end() && found->id == dir.id);
  return *found;
}

Storage_key Storage::unit(const Node& record) const {
  if (links_are_copies_) return Storage_key{record.id, 0, 0};
  return storage(record);
}

Storage_key Storage::storage(const Node& record) const {
  return record.is_dir ? entry(record).key : file_storage(record);
}

std::uint64_t Storage::records_below(const Node& dir) const { return entry(dir).records_below; }

std::vector<std::vector<std::size_t>> shared_storage_sets(std::span<Node* const> records, const Storage& storage) {
  const auto stored = [&](const Node& record) { return storage.storage(record); };
  // Nearly always each path is a file of its own.
  if (count_distinct(records, stored) == records.size()) return {};
  std::map<Storage_key, std::vector<std::size_t>> by_key;
  for (std::size_t place = 0; place < records.size(); ++place)
    by_key[storage.storage(*records[place])].push_back(place);
  std::vector<std::vector<std::size_t>> sets;
  for (auto& [key, places] : by_key) {
    if (places.size() >= 2) sets.push_back(std::move(places));
  }
  std::sort(sets.begin(), sets.end());
  return sets;
}
