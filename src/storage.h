// What the disk holds under the paths the searches compare. Paths that reach
// one file (hard links: one device and one file number on it; on Windows one
// volume serial and one file ID) hold its bytes once, and deleting one of
// them frees nothing while another remains. Two equal directories share
// storage when the files below them are the same files.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "node.h"
#include "stages.h"

// A file's identity, or a directory's multiset of the identities below it.
struct Storage_key {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t third = 0;

  auto operator<=>(const Storage_key&) const = default;
};

// A file's identity, exact.
Storage_key file_storage(const Node& file);

// How the searches tell what is one: by default every path that reaches one
// file is that file; counting links as copies, every path is one of its own.
class Storage {
 public:
  // The storage of the directories that `full` holds, from one walk of the
  // index.
  Storage(const Index& index, const Groups& full, bool links_are_copies);

  // What makes records one for the findings: their storage, or with links
  // counted as copies, the record itself.
  Storage_key unit(const Node& record) const;
  // What the disk holds: a file's identity (exact); a directory's is the
  // count of the files below it and two sums of a mix of their identities,
  // so that two directories holding other files share it once in 2^128.
  // For a directory, one that `full` holds.
  Storage_key storage(const Node& record) const;
  // The records below a directory that `full` holds.
  std::uint64_t records_below(const Node& dir) const;
  bool links_are_copies() const { return links_are_copies_; }

 private:
  struct Dir_entry {
    Storage_key key;
    std::uint32_t id = 0;
    std::uint32_t records_below = 0;
  };
  const Dir_entry& entry(const Node& dir) const;

  bool links_are_copies_;
  // By id.
  std::vector<Dir_entry> dirs_;
};

// How many different keys `records` hold, by `key` (Storage::unit,
// Storage::storage or file_storage: any key that differs for files of
// different file numbers).
template <typename Key>
std::size_t count_distinct(std::span<Node* const> records, const Key& key) {
  // Most contents have two copies: they need no room, and are nearly always
  // two files of different numbers, told apart without the look at their
  // directories that a whole identity takes.
  if (records.size() < 2) return records.size();
  if (records.size() == 2) {
    const Node& first = *records[0];
    const Node& second = *records[1];
    if (!first.is_dir && !second.is_dir && first.file_number() != second.file_number()) return 2;
    return key(first) == key(second) ? 1 : 2;
  }
  std::vector<Storage_key> keys;
  keys.reserve(records.size());
  for (const Node* record : records) keys.push_back(key(*record));
  std::sort(keys.begin(), keys.end());
  return static_cast<std::size_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

// The places in `records` of each set of two or more that share storage,
// each set in the order of `records`, the sets in the order of their first.
std::vector<std::vector<std::size_t>> shared_storage_sets(std::span<Node* const> records, const Storage& storage);
