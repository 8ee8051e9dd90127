// The stages between the scan and the searches, each a function of what the
// stages before it gave: the groups of records that share a size, the files
// those hold, their digests, the directories' digests composed from them,
// and the groups that share a digest. A record takes part in a stage only
// when it shared the key of every stage before, so dearer digests are
// computed only for files that may still have a twin.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "digest.h"
#include "digest_engine.h"
#include "key_blocks.h"
#include "node.h"
#include "unwritten_allocator.h"
#include "worker_runner.h"

// The first 16 bytes of a partial digest, all a run keeps of it. Partial
// digests only narrow the candidates for the full ones: two files that differ
// match in these bytes once in 2^64 pairs, and then cost a full digest,
// never a wrong finding. A file so keeps 16 bytes instead of 64.
struct Partial_key {
  std::array<unsigned char, 16> bytes{};

  auto operator<=>(const Partial_key&) const = default;
  std::uint64_t head() const;
  static Partial_key of(const Digest& digest);
};

// One kind of key of records (a full digest, or a partial key), files' and
// directories' alike, by id. The keys a pass computed are kept in the pass's
// own room; the others (the directories', those a memo brought) in room of
// their own, so that adding them never moves the pass's. The pass's room is
// in blocks, so that keeping only some of its keys gives the rest back
// without a copy of those kept.
template <typename Key>
class Key_table {
 public:
  Key_table() = default;
  // For an index of `records` records; the room for their slots is taken
  // with the first key.
  explicit Key_table(std::size_t records) : records_(records) {}

  // The key of `record`, or null when it has none.
  const Key* find(const Node& record) const { return find(record.id); }
  // The same by the record's id.
  const Key* find(std::uint32_t id) const {
    if (slot_.empty()) return nullptr;
    const std::uint32_t slot = slot_[id];
    if (slot == none) return nullptr;
    return (slot & added) != 0 ? &added_[slot & ~added] : &taken_[slot];
  }
  // Room for `count` more keys set one by one.
  void reserve_added(std::size_t count) { added_.reserve(added_.size() + count); }
  void set(const Node& record, const Key& key) {
    TWS_ASSERT(added_.size() < added);
    take_slots();
    slot_[record.id] = static_cast<std::uint32_t>(added_.size()) | added;
    added_.push_back(key);
  }
  // Room for `count` more keys, set in any order and side by side by
  // set_in_room(), each in its own place from the place given on; a place
  // never set holds no record's key.
  std::size_t add_room(std::size_t count) {
    TWS_ASSERT(added_.size() + count < added);
    take_slots();
    const std::size_t first = added_.size();
    added_.resize(first + count);
    return first;
  }
  // Sets the key of `record` in place `place` of the room add_room() gave.
  // Thread-safe for different records and places; a thread that finds the
  // key must have learnt that it is set from the thread that set it.
  void set_in_room(const Node& record, std::size_t place, const Key& key) {
    added_[place] = key;
    slot_[record.id] = static_cast<std::uint32_t>(place) | added;
  }
  // Takes the keys a pass computed for `files`: `keys[i]` is file i's where
  // `has[i]` is set; on up to `workers` workers when the table holds no keys
  // a pass computed yet.
  void take(const std::vector<Node*>& files, Key_blocks<Key>&& keys, const std::vector<unsigned char>& has,
            unsigned workers = 1) {
    if (taken_.empty()) {
      take_placed(
          files, [](std::size_t i) { return static_cast<std::uint32_t>(i); }, std::move(keys), has, workers);
      return;
    }
    reserve_added(static_cast<std::size_t>(std::count(has.begin(), has.end(), 1)));
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (has[i]) set(*files[i], keys[i]);
    }
  }
  // The same for a table that holds no keys a pass computed, where
  // `place(i)` gives file i's place among `keys`, or `not_placed`: the files
  // are taken part by part on up to `workers` workers, each reached once.
  static constexpr std::uint32_t not_placed = UINT32_MAX;
  template <typename Place>
  void take_placed(const std::vector<Node*>& files, const Place& place, Key_blocks<Key>&& keys,
                   const std::vector<unsigned char>& has, unsigned workers) {
    TWS_ASSERT(taken_.empty() && keys.size() < added);
    take_slots();
    for_each_range(workers, files.size(), records_a_part, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint32_t at = place(i);
        if (at != not_placed && has[at]) slot_[files[i]->id] = at;
      }
    });
    taken_ = std::move(keys);
  }
  // Keeps only the keys a pass computed of the records whose id `keep`
  // picks, giving back the room of the others; for a table with no keys
  // added.
  template <typename Keep>
  void keep_only(const Keep& keep) {
    TWS_ASSERT(added_.empty());
    // Each kept key's place and record, in the order of the places: a key
    // only ever moves to a place before its own.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
    for (std::uint32_t id = 0; id < slot_.size(); ++id) {
      if (slot_[id] == none) continue;
      if (keep(id)) {
        kept.emplace_back(slot_[id], id);
      } else {
        slot_[id] = none;
      }
    }
    std::sort(kept.begin(), kept.end());
    std::uint32_t place = 0;
    for (const auto& [from, id] : kept) {
      taken_[place] = taken_[from];
      slot_[id] = place++;
    }
    taken_.keep_first(place);
  }

 private:
  void take_slots() {
    if (slot_.empty()) slot_.assign(records_, none);
  }

  static constexpr std::uint32_t none = UINT32_MAX;
  // The slots of `added_` are marked by their top bit.
  static constexpr std::uint32_t added = 0x80000000u;
  std::size_t records_ = 0;
  std::vector<std::uint32_t> slot_;
  Key_blocks<Key> taken_;
  std::vector<Key> added_;
};

using Digest_table = Key_table<Digest>;
using Partial_table = Key_table<Partial_key>;

// What a pass computes, kept as keys of type `Key`, by each file's place in
// the pass.
template <typename Key>
class Pass_keys final : public Digest_sink {
 public:
  explicit Pass_keys(std::size_t files) : keys(files), has(files, 0) {}

  void keep(std::size_t file, const Digest& digest) override {
    if constexpr (std::is_same_v<Key, Digest>) {
      keys[file] = digest;
    } else {
      keys[file] = Key::of(digest);
    }
    has[file] = 1;
  }
  void keep_full_from_memo(std::size_t file, const Digest& digest) override {
    const std::lock_guard<std::mutex> lock(full_mutex_);
    full_from_memo.emplace_back(file, digest);
  }

  Key_blocks<Key> keys;
  std::vector<unsigned char> has;
  // In blocks rather than one array, so that a second run, where every file
  // brings one, never holds them twice while the array grows.
  std::deque<std::pair<std::size_t, Digest>> full_from_memo;

 private:
  std::mutex full_mutex_;
};

// Where a record's partial key lies, used as a pointer to it: in a
// Partial_table, or as the first bytes of a full digest.
class Partial_key_ref {
 public:
  Partial_key_ref() = default;
  explicit Partial_key_ref(const unsigned char* bytes) : bytes_(bytes) {}
  bool operator==(std::nullptr_t) const { return bytes_ == nullptr; }
  Partial_key operator*() const {
    Partial_key key;
    std::copy_n(bytes_, key.bytes.size(), key.bytes.begin());
    return key;
  }

 private:
  const unsigned char* bytes_ = nullptr;
};

// The partial keys of a run. A file the partial pass reads whole has the
// full digest it made of it in `full`, whose first bytes
// are its partial key: the full stage takes the digest from there, so that
// no such file is reached twice, and no key is held twice. Longer files and
// the directories have keys of their own.
struct Partial_keys {
  explicit Partial_keys(std::size_t records) : own(records), full(records) {}

  Partial_key_ref find(const Node& record) const { return find(record.id); }
  Partial_key_ref find(std::uint32_t id) const {
    if (const Partial_key* key = own.find(id)) return Partial_key_ref(key->bytes.data());
    if (const Digest* digest = full.find(id)) return Partial_key_ref(digest->bytes.data());
    return Partial_key_ref();
  }

  Partial_table own;
  Digest_table full;
};

// What the partial pass computes, by each file's place in the pass: the full
// digest of a file it reads whole, the partial key of a longer one, and the full digests fresh memos held beside
// partial ones.
class Partial_pass final : public Digest_sink {
 public:
  // `files` must outlive the pass; each file's kind is found on up to
  // `workers` workers.
  Partial_pass(const std::vector<Node*>& files, unsigned workers);

  void keep(std::size_t file, const Digest& digest) override;
  void keep_full_from_memo(std::size_t file, const Digest& digest) override;
  // Moves what the pass computed into `keys`, on up to `workers` workers.
  void give(Partial_keys& keys, unsigned workers);

  // In blocks rather than one array, so that a second run, where every file
  // brings one, never holds them twice while the array grows.
  std::deque<std::pair<const Node*, Digest>> full_from_memo;

 private:
  using Ranks = std::vector<std::uint32_t, Unwritten_allocator<std::uint32_t>>;
  // Each file's place among the files of its kind, a file that keeps its
  // full digest marked by the top bit; and how many keep it.
  struct Ranked {
    Ranks ranks;
    std::size_t keeping_full = 0;
  };
  static constexpr std::uint32_t keeps_full_mark = 0x80000000u;
  Partial_pass(const std::vector<Node*>& files, Ranked&& ranked);
  static Ranked ranked(const std::vector<Node*>& files, unsigned workers);

  const std::vector<Node*>& files_;
  Ranks rank_;
  Pass_keys<Digest> full_;
  Pass_keys<Partial_key> partial_;
  std::mutex full_mutex_;
};

// Records gathered by a key: the runs of two or more that share one, each
// run's members consecutive, runs in ascending order of their key.
struct Groups {
  std::vector<Node*> members;
  // Where each run ends in `members`.
  std::vector<std::size_t> run_ends;

  // Run `r`'s members.
  std::span<Node* const> run(std::size_t r) const {
    const std::size_t begin = r == 0 ? 0 : run_ends[r - 1];
    return std::span<Node* const>(members.data() + begin, run_ends[r] - begin);
  }
  // Calls `each` with every run, as a std::span<Node* const>.
  template <typename Each>
  void for_each_run(const Each& each) const {
    std::size_t begin = 0;
    for (const std::size_t end : run_ends) {
      each(std::span<Node* const>(members.data() + begin, end - begin));
      begin = end;
    }
  }
};

// Calls `each` with every content of `run`: its members of one kind and one
// size, two or more, as a std::span<Node* const>. A file whose bytes are
// exactly a directory's digest input has that directory's digest, and a file
// whose memo is stale may share another's digest text only: only records of
// one kind and one size hold one content. A run is nearly always one
// content, and is then given as it lies.
template <typename Each>
void for_each_content_of(std::span<Node* const> run, const Each& each) {
  const auto same_content = [&](const Node* a, const Node* b) { return a->is_dir == b->is_dir && a->size == b->size; };
  if (std::all_of(run.begin(), run.end(), [&](const Node* record) { return same_content(record, run.front()); })) {
    each(run);
    return;
  }
  std::vector<Node*> sorted(run.begin(), run.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Node* a, const Node* b) { return a->is_dir != b->is_dir ? b->is_dir : a->size < b->size; });
  for (std::size_t begin = 0, end = 0; begin < sorted.size(); begin = end) {
    end = begin + 1;
    while (end < sorted.size() && same_content(sorted[end], sorted[begin])) ++end;
    if (end - begin >= 2) each(std::span<Node* const>(sorted.data() + begin, end - begin));
  }
}

// The same for every run of `groups`, in the order of the runs.
template <typename Each>
void for_each_content(const Groups& groups, const Each& each) {
  groups.for_each_run([&](std::span<Node* const> run) { for_each_content_of(run, each); });
}

// Whether each record, by id, is a member of one of the runs.
std::vector<bool> members_of(const Groups& groups, std::size_t records);

// Whether each record, by id, shares its size with another record but the
// root (files and directories together), found on up to `workers` workers.
std::vector<bool> sharing_a_size(const Index& index, unsigned workers);

// The files among `chosen` (by id), in depth-first order: the order the
// digest workers take them in, and say what they find in. Gathered on up to
// `workers` workers.
std::vector<Node*> files_among(const Index& index, const std::vector<bool>& chosen, unsigned workers = 1);

// The key of each directory that was wholly compared and whose every child
// has one, computed once for every directory, children first: a full digest
// of the sorted digest texts of its children, each child directory's marked;
// a partial key of the sorted keys of its children, each marked as a file's
// or a directory's.
// Full digests only for the directories among `candidates` (by id): every
// child of a directory that shares its partial key shares its own, so the
// candidates' digests are all any group needs.
// Composed on up to `workers` workers.
void add_directory_digests(const Index& index, Digest_table& digests, const std::vector<bool>& candidates,
                           unsigned workers = 1);
void add_directory_digests(const Index& index, Partial_keys& keys, unsigned workers = 1);

// The records among `candidates` (by id) that have a key, in runs that share
// it: for partial keys, runs that share it and the size. Gathered on up to
// `workers` workers.
Groups digest_groups(const Index& index, const Digest_table& digests, const std::vector<bool>& candidates,
                     unsigned workers = 1);
Groups digest_groups(const Index& index, const Partial_keys& keys, const std::vector<bool>& candidates,
                     unsigned workers = 1);

// What the partial stage gives the full one.
struct Partial_stage {
  // Records, by id, that share their size, and those that share their size
  // and partial digest.
  std::vector<bool> shares_size;
  std::vector<bool> shares_partial;
  // The full digests the stage knows of the files whose partial digest is
  // shared: of those it read whole, which it made, and
  // those fresh memos held beside the partial ones. No other file's is
  // kept, since such a file has no twin: held through every stage after,
  // they would cost 64 bytes a small file.
  Digest_table full_known;
  // Whether one reader read the stage's files, as the stages after are to.
  bool one_reader = false;
};

// Says, from the files the first stage is about to read, whether one reader
// is to read them (and every file of the run).
using Reader_choice = std::function<bool(const std::vector<Node*>& files)>;

// The size groups, then the partial digests of the files in them (computed
// with `settings`) and of the directories, and the records that share one.
// The partial digests are let go once the stage is done. With
// `choose_reader`, the stage reads as it says, and tells it in one_reader.
Partial_stage run_partial_stage(const Index& index, const Digest_settings& settings,
                                const Reader_choice& choose_reader = {});

// What the full stage gives the searches.
struct Full_stage {
  // The full digests of files and directories.
  Digest_table digests;
  // The records that share their size and partial digest, in runs of one
  // full digest.
  Groups groups;
};

// The full digests of the files that share a partial digest (computed with
// `settings` unless the partial stage brought them) and of the directories,
// and the records that share one.
Full_stage run_full_stage(const Index& index, const Digest_settings& settings, Partial_stage&& partial);
