#include "stages.h"

#include <algorithm>
#include <boost/sort/spreadsort/integer_sort.hpp>
#include <cstring>
#include <string>
#include <utility>

#include "text_encoding.h"
#include "worker_runner.h"

namespace {

// A child directory's digest text enters its parent's digest behind this
// character, which no digest text holds. Without it a file whose bytes are a
// directory's digest input would stand for that directory in their parents'
// digests, and a directory holding the one would equal a directory holding the
// other.
constexpr char child_directory_marker = '/';

// `keyed`, in which the records equal by `same` stand together, as groups of
// the runs of two or more; `record` gives the record of an element.
template <typename Keyed, typename Same, typename Record>
Groups runs_of(const std::vector<Keyed>& keyed, const Same& same, const Record& record) {
  // Each run's end, then the members of the runs of two or more: counted
  // before they are kept, so that no room grows by doubling.
  const auto run_end = [&](std::size_t begin) {
    std::size_t end = begin + 1;
    while (end < keyed.size() && same(keyed[end], keyed[begin])) ++end;
    return end;
  };
  std::size_t members = 0;
  std::size_t runs = 0;
  for (std::size_t begin = 0, end = 0; begin < keyed.size(); begin = end) {
    end = run_end(begin);
    if (end - begin >= 2) {
      members += end - begin;
      ++runs;
    }
  }
  Groups groups;
  groups.members.reserve(members);
  groups.run_ends.reserve(runs);
  for (std::size_t begin = 0, end = 0; begin < keyed.size(); begin = end) {
    end = run_end(begin);
    if (end - begin < 2) continue;
    for (std::size_t i = begin; i < end; ++i) groups.members.push_back(record(keyed[i]));
    groups.run_ends.push_back(groups.members.size());
  }
  return groups;
}

// Sorts (key, id) pairs by key, then id: a radix sort on the key, which
// takes far fewer passes over the pairs than comparing them would.
void sort_by_key(std::vector<std::pair<std::uint64_t, std::uint32_t>>& pairs) {
  using Pair = std::pair<std::uint64_t, std::uint32_t>;
  boost::sort::spreadsort::integer_sort(
      pairs.begin(), pairs.end(), [](const Pair& pair, unsigned offset) { return pair.first >> offset; },
      [](const Pair& a, const Pair& b) { return a < b; });
}

// The records among `candidates` that have a key in `table`, in runs of one
// key (and, with `by_size`, of one size too), each run in the order of the
// index. They are sorted by a head of the key held beside each record's id,
// so that no comparison of the sort reaches a key or a record; only a run of
// equal heads whose keys differ, as rare as two digests that agree in 64
// bits, is sorted again by the whole key.
template <typename Table>
Groups key_groups(const Index& index, const Table& table, const std::vector<bool>& candidates, bool by_size) {
  // Room for every candidate but the root: nearly all have a key.
  const auto count = static_cast<std::size_t>(std::count(candidates.begin() + 1, candidates.end(), true));
  using Keyed = std::pair<std::uint64_t, std::uint32_t>;
  std::vector<Keyed> keyed;
  keyed.reserve(count);
  // The head is the key's first eight bytes; with `by_size`, those bytes
  // and the size, spread over all 64 bits by an odd multiplier, which maps
  // every size to a value of its own. Records of one key then share a head
  // only when they share the size, so equal heads and keys mean equal
  // sizes, and the records need not be reached again.
  constexpr std::uint64_t spread = 0x9E3779B97F4A7C15;
  for (std::uint32_t id = 1; id < candidates.size(); ++id) {
    if (!candidates[id]) continue;
    if (const auto key = table.find(id); key != nullptr) {
      keyed.emplace_back((*key).head() ^ (by_size ? index[id].size * spread : 0), id);
    }
  }
  sort_by_key(keyed);
  const auto same_key = [&](const Keyed& a, const Keyed& b) { return *table.find(a.second) == *table.find(b.second); };
  // Whether equal heads meant equal keys in every run.
  bool heads_tell = true;
  for (auto begin = keyed.begin(), end = begin; begin != keyed.end(); begin = end) {
    end = std::find_if(begin, keyed.end(), [&](const Keyed& record) { return record.first != begin->first; });
    if (std::all_of(begin + 1, end, [&](const Keyed& record) { return same_key(record, *begin); })) continue;
    heads_tell = false;
    std::stable_sort(begin, end,
                     [&](const Keyed& a, const Keyed& b) { return *table.find(a.second) < *table.find(b.second); });
  }
  return runs_of(
      keyed, [&](const Keyed& a, const Keyed& b) { return a.first == b.first && (heads_tell || same_key(a, b)); },
      [&](const Keyed& record) { return &index[record.second]; });
}

// The full digest of a directory from its children's, when each has one:
// of their digest texts in sorted order, each child directory's behind the
// marker, end to end. The marker sorts before every hexadecimal digit, and
// the digits sort as the bytes they spell, so the texts' order is the
// directories' before the files', each by digest: the children are sorted
// so, and their texts written straight into the one input.
bool compose(const Node& dir, const Digest_table& digests, Digest& composed) {
  using Child = std::pair<bool, const Digest*>;  // (a file, its digest)
  std::vector<Child> children;
  children.reserve(dir.children().size());
  std::size_t dirs = 0;
  for (const Node* child : dir.children()) {
    const Digest* const digest = digests.find(*child);
    if (digest == nullptr) return false;
    children.emplace_back(!child->is_dir, digest);
    dirs += child->is_dir ? 1 : 0;
  }
  std::sort(children.begin(), children.end(),
            [](const Child& a, const Child& b) { return a.first != b.first ? b.first : *a.second < *b.second; });
  std::string all(children.size() * digest_text_length + dirs, '\0');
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
bool compose(const Node& dir, const Partial_keys& keys, Partial_key& composed) {
  struct Entry {
    unsigned char is_dir;
    std::uint64_t head;
    std::uint64_t tail;
    auto operator<=>(const Entry&) const = default;
  };
  std::vector<Entry> entries;
  entries.reserve(dir.children().size());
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
  std::vector<unsigned char> input(entries.size() * (1 + sizeof(Partial_key)));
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
// `keys`, and sets it in `into`, which `keys` reads.
template <typename Keys, typename Key, typename Chosen>
void add_directory_keys(const Index& index, const Keys& keys, Key_table<Key>& into, const Chosen& chosen) {
  const auto may_have_key = [&](const Node& record) {
    return record.is_dir && !record.incomplete && !record.left_out && chosen(record);
  };
  std::size_t dirs = 0;
  for (const Node* record : index.records()) dirs += may_have_key(*record) ? 1 : 0;
  into.reserve_added(dirs);
  // Every record comes after the directories above it: backwards, each
  // directory comes after its children.
  for (std::size_t id = index.size(); id-- > 1;) {
    const Node& dir = index[static_cast<std::uint32_t>(id)];
    if (!may_have_key(dir)) continue;
    Key composed;
    if (compose(dir, keys, composed)) into.set(dir, composed);
  }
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
  // Every record but the root, each in its place by id: the parts fill
  // their own places, with no allocation and no lock. Reaching the records
  // is most of the work, since they lie all over the heap; the sort and
  // the runs read only the pairs.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(index.size() - 1);
  constexpr std::size_t part_records = 32768;
  for_each_part(workers, (keyed.size() + part_records - 1) / part_records, [&](std::size_t part) {
    const std::size_t end = std::min(keyed.size(), (part + 1) * part_records);
    for (std::size_t place = part * part_records; place < end; ++place) {
      const auto id = static_cast<std::uint32_t>(place + 1);
      keyed[place] = {index[id].size, id};
    }
  });
  sort_by_key(keyed);
  std::vector<bool> sharing(index.size(), false);
  for (std::size_t begin = 0, end = 0; begin < keyed.size(); begin = end) {
    end = begin + 1;
    while (end < keyed.size() && keyed[end].first == keyed[begin].first) ++end;
    if (end - begin < 2) continue;
    for (std::size_t i = begin; i < end; ++i) sharing[keyed[i].second] = true;
  }
  return sharing;
}

std::vector<Node*> files_among(const Index& index, const std::vector<bool>& chosen) {
  std::size_t count = 0;
  for (const Node* record : index.records()) count += !record->is_dir && chosen[record->id] ? 1 : 0;
  std::vector<Node*> files;
  files.reserve(count);
  for (Node* record : index.records()) {
    if (!record->is_dir && chosen[record->id]) files.push_back(record);
  }
  return files;
}

void add_directory_digests(const Index& index, Digest_table& digests, const std::vector<bool>& candidates) {
  add_directory_keys(index, digests, digests, [&](const Node& dir) { return candidates[dir.id]; });
}

void add_directory_digests(const Index& index, Partial_keys& keys) {
  add_directory_keys(index, keys, keys.own, [](const Node&) { return true; });
}

Groups digest_groups(const Index& index, const Digest_table& digests, const std::vector<bool>& candidates) {
  // Equal content is equal size; the searches tell a file from a directory
  // whose digest inputs happen to match.
  return key_groups(index, digests, candidates, false);
}

Groups digest_groups(const Index& index, const Partial_keys& keys, const std::vector<bool>& candidates) {
  // A partial key says nothing of the middle, so files of different sizes
  // that begin and end alike (pages of one generator, logs of one format)
  // share it; they cannot be equal, and are not read whole for it.
  return key_groups(index, keys, candidates, true);
}

Partial_pass::Partial_pass(const std::vector<Node*>& files)
    : files_(files),
      rank_(files.size()),
      full_(static_cast<std::size_t>(
          std::count_if(files.begin(), files.end(), [](const Node* file) { return keeps_full(*file); }))),
      partial_(files.size() - full_.keys.size()) {
  std::uint32_t full = 0;
  std::uint32_t partial = 0;
  for (std::size_t i = 0; i < files.size(); ++i) rank_[i] = keeps_full(*files[i]) ? full++ : partial++;
}

bool Partial_pass::keeps_full(const Node& file) {
  return digested_kind(file.size, Digest_kind::partial) == Digest_kind::full;
}

void Partial_pass::keep(std::size_t file, const Digest& digest) {
  if (keeps_full(*files_[file])) {
    full_.keep(rank_[file], digest);
  } else {
    partial_.keep(rank_[file], digest);
  }
}

void Partial_pass::keep_full_from_memo(std::size_t file, const Digest& digest) {
  const std::lock_guard<std::mutex> lock(full_mutex_);
  full_from_memo.emplace_back(files_[file], digest);
}

void Partial_pass::give(Partial_keys& keys) {
  keys.full.take(files_, keeps_full, std::move(full_.keys), full_.has);
  keys.own.take(
      files_, [](const Node& file) { return !keeps_full(file); }, std::move(partial_.keys), partial_.has);
}

Partial_stage run_partial_stage(const Index& index, const Digest_settings& settings,
                                const Reader_choice& choose_reader) {
  Partial_stage stage{sharing_a_size(index, settings.workers), {}, {}};
  Partial_keys keys(index.size());
  std::deque<std::pair<const Node*, Digest>> full_from_memo;
  {
    const std::vector<Node*> files = files_among(index, stage.shares_size);
    stage.one_reader = choose_reader && !files.empty() ? choose_reader(files) : settings.one_reader;
    Digest_settings chosen = settings;
    chosen.one_reader = stage.one_reader;
    Partial_pass pass(files);
    compute_file_digests(files, Digest_kind::partial, "partial digests", chosen, pass);
    pass.give(keys);
    full_from_memo = std::move(pass.full_from_memo);
  }
  add_directory_digests(index, keys);
  stage.shares_partial = members_of(digest_groups(index, keys, stage.shares_size), index.size());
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
  std::vector<Node*> files = files_among(index, partial.shares_partial);
  std::erase_if(files, [&](const Node* file) { return stage.digests.find(*file) != nullptr; });
  {
    Pass_keys<Digest> pass(files.size());
    compute_file_digests(files, Digest_kind::full, "full digests", settings, pass);
    stage.digests.take(files, std::move(pass.keys), pass.has);
  }
  add_directory_digests(index, stage.digests, partial.shares_partial);
  stage.groups = digest_groups(index, stage.digests, partial.shares_partial);
  return stage;
}
