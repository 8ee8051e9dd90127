#include "stages.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "keyed_sort.h"
#include "text_encoding.h"
#include "worker_runner.h"

namespace {

// A child directory's digest text enters its parent's digest behind this
// character, which no digest text holds. Without it a file whose bytes are a
// directory's digest input would stand for that directory in their parents'
// digests, and a directory holding the one would equal a directory holding the
// other.
constexpr char child_directory_marker = '/';

// An odd multiplier, which maps every 64-bit number to one of its own and
// spreads small numbers (sizes) over all 64 bits.
constexpr std::uint64_t spread = 0x9E3779B97F4A7C15;

// The records among `candidates` that have a key in `table`, in runs of one
// key (and, with `by_size`, of one size too), each run in the order of the
// index. They are sorted by a head of the key held beside each record's id,
// so that no comparison of the sort reaches a key or a record; only a run of
// equal heads whose keys differ, as rare as two digests that agree in 64
// bits, is sorted again by the whole key. The buckets of the sort hold runs
// of their own, found and put in place side by side.
template <typename Table>
Groups key_groups(const Index& index, const Table& table, const std::vector<bool>& candidates, bool by_size,
                  unsigned workers) {
  // The head is the key's first eight bytes; with `by_size`, those bytes
  // and the size spread over all 64 bits. Records of one key then share a
  // head only when they share the size, so equal heads and keys mean equal
  // sizes, and the records need not be reached again.
  Keyed_buckets sorted = sorted_by_key(index.size(), workers, [&](std::uint32_t id, std::uint64_t& head) {
    if (!candidates[id]) return false;
    const auto key = table.find(id);
    if (key == nullptr) return false;
    head = (*key).head() ^ (by_size ? index[id].size * spread : 0);
    return true;
  });
  const auto same_key = [&](const Keyed& a, const Keyed& b) { return *table.find(a.second) == *table.find(b.second); };
  // Each bucket's runs of two or more, as places in it, and their members.
  struct Bucket_runs {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    std::size_t members = 0;
  };
  std::vector<Bucket_runs> runs(Keyed_buckets::count);
  for_each_part(sorted.workers_for(workers), Keyed_buckets::count, [&](std::size_t b) {
    const std::span<Keyed> bucket = sorted.bucket(b);
    // Whether equal heads meant equal keys in every run.
    bool heads_tell = true;
    for (auto begin = bucket.begin(), end = begin; begin != bucket.end(); begin = end) {
      end = std::find_if(begin, bucket.end(), [&](const Keyed& record) { return record.first != begin->first; });
      if (std::all_of(begin + 1, end, [&](const Keyed& record) { return same_key(record, *begin); })) continue;
      heads_tell = false;
      std::stable_sort(begin, end,
                       [&](const Keyed& a, const Keyed& b) { return *table.find(a.second) < *table.find(b.second); });
    }
    const auto same = [&](const Keyed& a, const Keyed& b) {
      return a.first == b.first && (heads_tell || same_key(a, b));
    };
    for (std::size_t begin = 0, end = 0; begin < bucket.size(); begin = end) {
      end = begin + 1;
      while (end < bucket.size() && same(bucket[end], bucket[begin])) ++end;
      if (end - begin < 2) continue;
      runs[b].runs.emplace_back(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end));
      runs[b].members += end - begin;
    }
  });
  // Where each bucket's members and runs begin in the groups.
  std::vector<std::pair<std::size_t, std::size_t>> firsts(Keyed_buckets::count);
  std::size_t members = 0;
  std::size_t run_count = 0;
  for (std::size_t b = 0; b < Keyed_buckets::count; ++b) {
    firsts[b] = {members, run_count};
    members += runs[b].members;
    run_count += runs[b].runs.size();
  }
  Groups groups;
  groups.members.resize(members);
  groups.run_ends.resize(run_count);
  for_each_part(sorted.workers_for(workers), Keyed_buckets::count, [&](std::size_t b) {
    const std::span<const Keyed> bucket = std::as_const(sorted).bucket(b);
    auto [member, run] = firsts[b];
    for (const auto& [begin, end] : runs[b].runs) {
      for (std::uint32_t i = begin; i < end; ++i) groups.members[member++] = &index[bucket[i].second];
      groups.run_ends[run++] = member;
    }
    runs[b] = Bucket_runs();
  });
  return groups;
}

// The room a worker composes directory keys in, kept from one directory to
// the next: the workers share one heap, and would otherwise wait at its lock
// for the room of every directory.
template <typename Key>
struct Compose_room;

template <>
struct Compose_room<Digest> {
  using Child = std::pair<bool, const Digest*>;  // (a file, its digest)
  // A directory's digest takes tens of microseconds (of its children's
  // digest texts): each worker gets some four ranges of them, so that one
  // range of many never keeps the others waiting.
  static std::size_t dirs_a_range(std::size_t dirs, unsigned workers) {
    return std::max<std::size_t>(1, dirs / (4 * std::size_t{workers}));
  }
  std::vector<Child> children;
  std::string input;
};

template <>
struct Compose_room<Partial_key> {
  struct Entry {
    unsigned char is_dir;
    std::uint64_t head;
    std::uint64_t tail;
    auto operator<=>(const Entry&) const = default;
  };
  // A directory's key takes a microsecond or two, most of it reaching its
  // children's keys: ranges of 16 went faster than ranges spread over the
  // workers (3.8 against 5.1 ms for the 200,000-file tree's).
  static std::size_t dirs_a_range(std::size_t, unsigned) { return 16; }
  std::vector<Entry> entries;
  std::vector<unsigned char> input;
};

// The full digest of a directory from its children's, when each has one:
// of their digest texts in sorted order, each child directory's behind the
// marker, end to end. The marker sorts before every hexadecimal digit, and
// the digits sort as the bytes they spell, so the texts' order is the
// directories' before the files', each by digest: the children are sorted
// so, and their texts written straight into the one input.
bool compose(const Node& dir, const Digest_table& digests, Digest& composed, Compose_room<Digest>& room) {
  auto& children = room.children;
  children.clear();
  std::size_t dirs = 0;
  for (const Node* child : dir.children()) {
    const Digest* const digest = digests.find(*child);
    if (digest == nullptr) return false;
    children.emplace_back(!child->is_dir, digest);
    dirs += child->is_dir ? 1 : 0;
  }
  using Child = Compose_room<Digest>::Child;
  std::sort(children.begin(), children.end(),
            [](const Child& a, const Child& b) { return a.first != b.first ? b.first : *a.second < *b.second; });
  std::string& all = room.input;
  all.resize(children.size() * digest_text_length + dirs);
  char* next = all.data();
  for (const auto& [is_file, digest] : children) {
    if (!is_file) *next++ = child_directory_marker;
    next = write_hex(digest->bytes.data(), digest->bytes.size(), next);
  }
  // One update of them all: the digest is of their concatenation either way,
  // and an update costs more than the few bytes of a text.
  platform::Sha512 context;
  context.add(all.data(), all.size());
  composed = finish_digest(context);
  return true;
}

// The partial key of a directory from its children's, when each has one:
// each child's key behind a byte that tells a file's from a directory's, in
// sorted order. The entries are sorted as numbers, that byte and the key's
// two halves read as big-endian numbers, whose order is the bytes' order,
// then written end to end: one update digests them all.
bool compose(const Node& dir, const Partial_keys& keys, Partial_key& composed, Compose_room<Partial_key>& room) {
  using Entry = Compose_room<Partial_key>::Entry;
  auto& entries = room.entries;
  entries.clear();
  constexpr std::size_t half = sizeof(Partial_key) / 2;
  static_assert(half == sizeof(std::uint64_t));
  for (const Node* child : dir.children()) {
    const Partial_key_ref key = keys.find(*child);
    if (key == nullptr) return false;
    const Partial_key bytes = *key;
    std::uint64_t tail = 0;
    for (std::size_t i = half; i < sizeof(Partial_key); ++i) tail = tail << 8 | bytes.bytes[i];
    entries.push_back(Entry{static_cast<unsigned char>(child->is_dir ? 1 : 0), bytes.head(), tail});
  }
  std::sort(entries.begin(), entries.end());
  std::vector<unsigned char>& input = room.input;
  input.resize(entries.size() * (1 + sizeof(Partial_key)));
  unsigned char* next = input.data();
  for (const Entry& entry : entries) {
    *next++ = entry.is_dir;
    for (const std::uint64_t number : {entry.head, entry.tail}) {
      for (std::size_t shift = 8 * half; shift > 0; shift -= 8)
        *next++ = static_cast<unsigned char>(number >> (shift - 8));
    }
  }
  platform::Sha512 context;
  context.add(input.data(), input.size());
  composed = Partial_key::of(finish_digest(context));
  return true;
}

// Composes the key of each directory `chosen` picks from its children's in
// `keys`, and sets it in `into`, which `keys` reads. A directory's key needs
// its child directories' keys, which lie one depth deeper: the directories
// are taken deepest first, in ranges, on up to `workers` workers, and each
// waits for those of its children another worker is still composing. No
// depth waits for the whole of the one below it, so that a depth of a few
// directories keeps no worker idle, and the workers start once. (Taken from
// the last id back, children before parents too, a range waited for the one
// before it, and the partial keys of the 200,000-file tree took 2.5 times as
// long.)
template <typename Keys, typename Key, typename Chosen>
void add_directory_keys(const Index& index, const Keys& keys, Key_table<Key>& into, const Chosen& chosen,
                        unsigned workers) {
  // Which records but the root are directories, and which of those may have
  // a key: found on the workers, since reaching each record is the work.
  constexpr unsigned char directory = 1;
  constexpr unsigned char may_have_key = 2;
  std::vector<unsigned char> kind(index.size(), 0);
  for_each_range(workers, index.size(), records_a_part, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t id = std::max<std::size_t>(1, begin); id < end; ++id) {
      const Node& record = index[static_cast<std::uint32_t>(id)];
      if (!record.is_dir) continue;
      const bool keyed = !record.incomplete && !record.left_out && chosen(record);
      kind[id] = directory | (keyed ? may_have_key : 0);
    }
  });
  // Each directory's depth, one more than its parent's, which comes before
  // it; only directories are reached again.
  std::vector<std::uint32_t> depth(index.size(), 0);
  std::vector<std::size_t> of_depth{0};
  for (std::uint32_t id = 1; id < index.size(); ++id) {
    if (kind[id] == 0) continue;
    const std::uint32_t own = depth[index[id].parent->id] + 1;
    depth[id] = own;
    if ((kind[id] & may_have_key) == 0) continue;
    if (of_depth.size() <= own) of_depth.resize(own + 1, 0);
    ++of_depth[own];
  }
  // The directories that may have a key, the deepest first, each depth's in
  // the order of the index.
  std::vector<std::size_t> first(of_depth.size(), 0);
  for (std::size_t d = of_depth.size() - 1; d-- > 0;) first[d] = first[d + 1] + of_depth[d + 1];
  std::vector<std::uint32_t> deepest_first(first[0]);
  for (std::uint32_t id = 1; id < index.size(); ++id) {
    if ((kind[id] & may_have_key) != 0) deepest_first[first[depth[id]]++] = id;
  }
  kind = std::vector<unsigned char>();
  // Then each of those directories' place among them, in the room of the
  // depths: the others have none.
  constexpr std::uint32_t no_place = UINT32_MAX;
  std::vector<std::uint32_t>& place = depth;
  std::fill(place.begin(), place.end(), no_place);
  for (std::uint32_t i = 0; i < deepest_first.size(); ++i) place[deepest_first[i]] = i;

  const std::size_t room = into.add_room(deepest_first.size());
  // By place: set, with release, once the directory's key is set or known
  // to be none.
  std::vector<std::atomic<bool>> composed(deepest_first.size());
  // A worker failed: the others wait for nothing more.
  std::atomic<bool> abandoned{false};
  const auto children_composed = [&](const Node& dir) {
    for (const Node* child : dir.children()) {
      if (!child->is_dir || place[child->id] == no_place) continue;
      // A child is taken before its parent, and only ever waits for
      // directories taken before it: the wait ends.
      while (!composed[place[child->id]].load(std::memory_order_acquire)) {
        if (abandoned.load(std::memory_order_relaxed)) return false;
        std::this_thread::yield();
      }
    }
    return true;
  };
  const std::size_t part_dirs = Compose_room<Key>::dirs_a_range(deepest_first.size(), workers);
  for_each_range(workers, deepest_first.size(), part_dirs, [&](std::size_t, std::size_t begin, std::size_t end) {
    try {
      Compose_room<Key> compose_room;
      for (std::size_t i = begin; i < end; ++i) {
        const Node& dir = index[deepest_first[i]];
        Key key;
        if (children_composed(dir) && compose(dir, keys, key, compose_room)) into.set_in_room(dir, room + i, key);
        composed[i].store(true, std::memory_order_release);
      }
    } catch (...) {
      abandoned = true;
      throw;
    }
  });
}

}  // namespace

std::uint64_t Partial_key::head() const {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < sizeof head; ++i) head = head << 8 | bytes[i];
  return head;
}

Partial_key Partial_key::of(const Digest& digest) {
  Partial_key key;
  std::memcpy(key.bytes.data(), digest.bytes.data(), key.bytes.size());
  return key;
}

std::vector<bool> members_of(const Groups& groups, std::size_t records) {
  std::vector<bool> members(records, false);
  for (const Node* member : groups.members) members[member->id] = true;
  return members;
}

std::vector<bool> sharing_a_size(const Index& index, unsigned workers) {
  // Sorted by the size spread over all 64 bits, which fills the buckets
  // evenly and keeps equal sizes together, though not in the sizes' order.
  const Keyed_buckets sorted = sorted_by_key(index.size(), workers, [&](std::uint32_t id, std::uint64_t& key) {
    key = index[id].size * spread;
    return true;
  });
  const Keyed_pairs& keyed = sorted.pairs;
  std::vector<bool> sharing(index.size(), false);
  for (std::size_t begin = 0, end = 0; begin < keyed.size(); begin = end) {
    end = begin + 1;
    while (end < keyed.size() && keyed[end].first == keyed[begin].first) ++end;
    if (end - begin < 2) continue;
    for (std::size_t i = begin; i < end; ++i) sharing[keyed[i].second] = true;
  }
  return sharing;
}

std::vector<Node*> files_among(const Index& index, const std::vector<bool>& chosen, unsigned workers) {
  // Each part of the ids counts its files, then puts them in place: the
  // records lie all over the heap, and reaching each is the work.
  const auto for_files = [&](std::size_t begin, std::size_t end, const auto& each) {
    for (std::size_t id = begin; id < end; ++id) {
      if (chosen[id] && !index[static_cast<std::uint32_t>(id)].is_dir) each(&index[static_cast<std::uint32_t>(id)]);
    }
  };
  const std::size_t parts = range_count(index.size(), records_a_part);
  std::vector<std::size_t> first(parts + 1, 0);
  for_each_range(workers, index.size(), records_a_part, [&](std::size_t part, std::size_t begin, std::size_t end) {
    for_files(begin, end, [&](Node*) { ++first[part + 1]; });
  });
  for (std::size_t part = 0; part < parts; ++part) first[part + 1] += first[part];
  std::vector<Node*> files(first.back());
  for_each_range(workers, index.size(), records_a_part, [&](std::size_t part, std::size_t begin, std::size_t end) {
    std::size_t place = first[part];
    for_files(begin, end, [&](Node* file) { files[place++] = file; });
  });
  return files;
}

void add_directory_digests(const Index& index, Digest_table& digests, const std::vector<bool>& candidates,
                           unsigned workers) {
  add_directory_keys(
      index, digests, digests, [&](const Node& dir) { return candidates[dir.id]; }, workers);
}

void add_directory_digests(const Index& index, Partial_keys& keys, unsigned workers) {
  add_directory_keys(
      index, keys, keys.own, [](const Node&) { return true; }, workers);
}

Groups digest_groups(const Index& index, const Digest_table& digests, const std::vector<bool>& candidates,
                     unsigned workers) {
  // Equal content is equal size; the searches tell a file from a directory
  // whose digest inputs happen to match.
  return key_groups(index, digests, candidates, false, workers);
}

Groups digest_groups(const Index& index, const Partial_keys& keys, const std::vector<bool>& candidates,
                     unsigned workers) {
  // A partial key says nothing of the middle, so files of different sizes
  // that begin and end alike (pages of one generator, logs of one format)
  // share it; they cannot be equal, and are not read whole for it.
  return key_groups(index, keys, candidates, true, workers);
}

Partial_pass::Partial_pass(const std::vector<Node*>& files, unsigned workers)
    : Partial_pass(files, ranked(files, workers)) {}

Partial_pass::Partial_pass(const std::vector<Node*>& files, Ranked&& ranked)
    : files_(files),
      rank_(std::move(ranked.ranks)),
      full_(ranked.keeping_full),
      partial_(files.size() - ranked.keeping_full) {}

Partial_pass::Ranked Partial_pass::ranked(const std::vector<Node*>& files, unsigned workers) {
  TWS_ASSERT(files.size() < keeps_full_mark);
  // Each part first marks its files that keep their full digest (reaching
  // each file once) and counts them, then ranks them from the counts of the
  // parts before.
  const std::size_t parts = range_count(files.size(), records_a_part);
  Ranked ranked;
  ranked.ranks.resize(files.size());
  std::vector<std::size_t> full_before(parts + 1, 0);
  for_each_range(workers, files.size(), records_a_part, [&](std::size_t part, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const bool full = digested_kind(files[i]->size, Digest_kind::partial) == Digest_kind::full;
      ranked.ranks[i] = full ? keeps_full_mark : 0;
      full_before[part + 1] += full ? 1 : 0;
    }
  });
  for (std::size_t part = 0; part < parts; ++part) full_before[part + 1] += full_before[part];
  ranked.keeping_full = full_before.back();
  for_each_range(workers, files.size(), records_a_part, [&](std::size_t part, std::size_t begin, std::size_t end) {
    auto full = static_cast<std::uint32_t>(full_before[part]);
    auto partial = static_cast<std::uint32_t>(begin - full_before[part]);
    for (std::size_t i = begin; i < end; ++i) {
      ranked.ranks[i] = ranked.ranks[i] == keeps_full_mark ? keeps_full_mark | full++ : partial++;
    }
  });
  return ranked;
}

void Partial_pass::keep(std::size_t file, const Digest& digest) {
  const std::uint32_t rank = rank_[file];
  if ((rank & keeps_full_mark) != 0) {
    full_.keep(rank & ~keeps_full_mark, digest);
  } else {
    partial_.keep(rank, digest);
  }
}

void Partial_pass::keep_full_from_memo(std::size_t file, const Digest& digest) {
  const std::lock_guard<std::mutex> lock(full_mutex_);
  full_from_memo.emplace_back(files_[file], digest);
}

void Partial_pass::give(Partial_keys& keys, unsigned workers) {
  constexpr std::uint32_t none = Digest_table::not_placed;
  keys.full.take_placed(
      files_, [&](std::size_t i) { return (rank_[i] & keeps_full_mark) != 0 ? rank_[i] & ~keeps_full_mark : none; },
      std::move(full_.keys), full_.has, workers);
  keys.own.take_placed(
      files_, [&](std::size_t i) { return (rank_[i] & keeps_full_mark) != 0 ? none : rank_[i]; },
      std::move(partial_.keys), partial_.has, workers);
}

Partial_stage run_partial_stage(const Index& index, const Digest_settings& settings,
                                const Reader_choice& choose_reader) {
  Partial_stage stage{sharing_a_size(index, settings.workers), {}, {}};
  Partial_keys keys(index.size());
  std::deque<std::pair<const Node*, Digest>> full_from_memo;
  {
    const std::vector<Node*> files = files_among(index, stage.shares_size, settings.workers);
    stage.one_reader = choose_reader && !files.empty() ? choose_reader(files) : settings.one_reader;
    Digest_settings chosen = settings;
    chosen.one_reader = stage.one_reader;
    Partial_pass pass(files, settings.workers);
    compute_file_digests(files, Digest_kind::partial, "partial digests", chosen, pass);
    pass.give(keys, settings.workers);
    full_from_memo = std::move(pass.full_from_memo);
  }
  add_directory_digests(index, keys, settings.workers);
  stage.shares_partial = members_of(digest_groups(index, keys, stage.shares_size, settings.workers), index.size());
  keys.own = Partial_table();
  keys.full.keep_only([&](std::uint32_t id) { return stage.shares_partial[id]; });
  stage.full_known = std::move(keys.full);
  std::size_t shared = 0;
  for (const auto& [file, digest] : full_from_memo) shared += stage.shares_partial[file->id] ? 1 : 0;
  stage.full_known.reserve_added(shared);
  // Each block of the pass's is let go once the table holds what it held.
  for (; !full_from_memo.empty(); full_from_memo.pop_front()) {
    const auto& [file, digest] = full_from_memo.front();
    if (stage.shares_partial[file->id]) stage.full_known.set(*file, digest);
  }
  return stage;
}

Full_stage run_full_stage(const Index& index, const Digest_settings& settings, Partial_stage&& partial) {
  Full_stage stage{std::move(partial.full_known), {}};
  std::vector<Node*> files = files_among(index, partial.shares_partial, settings.workers);
  std::erase_if(files, [&](const Node* file) { return stage.digests.find(*file) != nullptr; });
  {
    Pass_keys<Digest> pass(files.size());
    compute_file_digests(files, Digest_kind::full, "full digests", settings, pass);
    stage.digests.take(files, std::move(pass.keys), pass.has, settings.workers);
  }
  add_directory_digests(index, stage.digests, partial.shares_partial, settings.workers);
  stage.groups = digest_groups(index, stage.digests, partial.shares_partial, settings.workers);
  return stage;
}
