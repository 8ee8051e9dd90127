#include "covered_dirs.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

namespace {

constexpr std::uint32_t no_content = UINT32_MAX;

// The lowest directory that holds both records.
const Node* lowest_common_dir(const Node* a, const Node* b) {
  const auto depth = [](const Node* record) {
    std::size_t levels = 0;
    for (; record->parent != nullptr; record = record->parent) ++levels;
    return levels;
  };
  std::size_t depth_a = depth(a);
  std::size_t depth_b = depth(b);
  for (; depth_a > depth_b; --depth_a) a = a->parent;
  for (; depth_b > depth_a; --depth_b) b = b->parent;
  while (a != b) a = a->parent, b = b->parent;
  return a;
}

// Calls `each` with every record below `dir`.
template <typename Each>
void for_each_below(const Node& dir, const Each& each) {
  std::vector<const Node*> pending(dir.children().begin(), dir.children().end());
  while (!pending.empty()) {
    const Node* const record = pending.back();
    pending.pop_back();
    each(*record);
    pending.insert(pending.end(), record->children().begin(), record->children().end());
  }
}

// What a covered directory holds, and where its contents survive.
struct Taken {
  const Node* dir;
  // Each content below it once, with its size.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> contents;
  // Each file once, however many paths reach it.
  std::uint64_t size = 0;
};

}  // namespace

void add_covered_dirs(const Index& index, const Groups& full, const Equal_dirs& equal_dirs, const Storage& storage,
                      Found& found) {
  const auto unit = [&](const Node& record) { return storage.unit(record); };
  // The contents that count: files, not empty, of two or more. They are
  // numbered in the order of `full`.
  const auto counts = [&](std::span<Node* const> content) {
    return !content.front()->is_dir && content.front()->size != 0 && count_distinct(content, unit) >= 2;
  };

  // Each file's content; for each content, its paths outside everything
  // taken so far. A directory holding every path of a content (the lowest
  // one marked) and the directories above it hold no copy of it outside.
  std::vector<std::uint32_t> content_of(index.size(), no_content);
  std::vector<std::uint32_t> alive;
  std::vector<bool> holds_all_of_one(index.size(), false);
  // Whether each content of `full`, in order, counts.
  std::vector<bool> counted;
  for_each_content(full, [&](std::span<Node* const> content) {
    counted.push_back(counts(content));
    if (!counted.back()) return;
    // In depth-first order, the lowest directory above every path is the
    // one above the first and the last.
    const auto [first, last] =
        std::minmax_element(content.begin(), content.end(), [](const Node* a, const Node* b) { return a->id < b->id; });
    holds_all_of_one[lowest_common_dir(*first, *last)->id] = true;
    for (const Node* file : content) content_of[file->id] = static_cast<std::uint32_t>(alive.size());
    alive.push_back(static_cast<std::uint32_t>(content.size()));
  });

  // The candidates, bottom up: a directory is closed when a record outside
  // it comes in depth-first order, and blocks the one above it.
  std::vector<bool> in_equal_group(index.size(), false);
  for (const Node* member : equal_dirs.groups.members) in_equal_group[member->id] = true;
  std::vector<const Node*> candidates;
  struct Open {
    const Node* dir;
    bool blocked;
  };
  std::vector<Open> way{{&index.root(), true}};
  const auto close = [&] {
    const Open closed = way.back();
    way.pop_back();
    way.back().blocked = way.back().blocked || closed.blocked;
    const Node& dir = *closed.dir;
    if (!closed.blocked && dir.size != 0 && !equal_dirs.hidden[dir.id] && !in_equal_group[dir.id]) {
      candidates.push_back(&dir);
    }
  };
  for (std::size_t id = 1; id < index.size(); ++id) {
    const Node& record = index[static_cast<std::uint32_t>(id)];
    while (way.back().dir != record.parent) close();
    if (record.is_dir) {
      way.push_back({&record, record.incomplete || record.left_out || holds_all_of_one[id]});
    } else if (record.left_out || (record.size != 0 && content_of[id] == no_content)) {
      way.back().blocked = true;
    }
  }
  while (way.size() > 1) close();
  holds_all_of_one = {};

  // Largest first; only candidates of one size are named, to order them.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Node* a, const Node* b) { return a->size > b->size; });
  std::vector<const Node*> tied;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const bool with_previous = i > 0 && candidates[i - 1]->size == candidates[i]->size;
    const bool with_next = i + 1 < candidates.size() && candidates[i + 1]->size == candidates[i]->size;
    if (with_previous || with_next) tied.push_back(candidates[i]);
  }
  {
    std::vector<native_string> names = full_names(tied);
    std::unordered_map<const Node*, native_string> name_of;
    for (std::size_t i = 0; i < tied.size(); ++i) name_of.emplace(tied[i], std::move(names[i]));
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Node* a, const Node* b) {
      if (a->size != b->size) return a->size > b->size;
      return name_of.at(a) < name_of.at(b);
    });
  }

  // The set: each candidate whose every content keeps a path outside it and
  // outside what was taken before.
  std::vector<bool> taken(index.size(), false);
  std::vector<std::uint32_t> inside(alive.size(), 0);
  std::vector<std::uint32_t> touched;
  std::vector<Taken> chosen;
  for (const Node* dir : candidates) {
    if (taken[dir->id]) continue;
    touched.clear();
    for_each_below(*dir, [&](const Node& record) {
      if (record.is_dir || record.size == 0) return;
      const std::uint32_t content = content_of[record.id];
      if (inside[content]++ == 0) touched.push_back(content);
    });
    const bool safe = std::all_of(touched.begin(), touched.end(),
                                  [&](std::uint32_t content) { return inside[content] < alive[content]; });
    for (const std::uint32_t content : touched) {
      if (safe) alive[content] -= inside[content];
      inside[content] = 0;
    }
    if (!safe) continue;
    taken[dir->id] = true;
    Taken& kept = chosen.emplace_back(Taken{dir, {}, 0});
    std::vector<std::pair<Storage_key, std::uint64_t>> files;
    for_each_below(*dir, [&](const Node& record) {
      taken[record.id] = true;
      if (record.is_dir || record.size == 0) return;
      kept.contents.emplace_back(content_of[record.id], record.size);
      files.emplace_back(storage.storage(record), record.size);
    });
    std::sort(kept.contents.begin(), kept.contents.end());
    kept.contents.erase(std::unique(kept.contents.begin(), kept.contents.end()), kept.contents.end());
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    for (const auto& file : files) kept.size += file.second;
  }
  if (chosen.empty()) return;

  // Where the contents of the chosen directories survive: the directories
  // directly holding their paths outside everything taken.
  std::unordered_map<std::uint32_t, std::vector<const Node*>> survives_in;
  for (const Taken& kept : chosen) {
    for (const auto& content : kept.contents) survives_in[content.first];
  }
  std::size_t place = 0;
  std::uint32_t number = 0;
  for_each_content(full, [&](std::span<Node* const> content) {
    if (!counted[place++]) return;
    const auto wanted = survives_in.find(number++);
    if (wanted == survives_in.end()) return;
    std::vector<const Node*>& dirs = wanted->second;
    for (const Node* file : content) {
      if (!taken[file->id]) dirs.push_back(file->parent);
    }
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  });

  // Named together, in one walk: the chosen directories, then those
  // holding their copies.
  std::vector<std::map<const Node*, std::uint64_t>> bytes_in(chosen.size());
  std::vector<const Node*> named;
  for (std::size_t c = 0; c < chosen.size(); ++c) {
    named.push_back(chosen[c].dir);
    for (const auto& [content, size] : chosen[c].contents) {
      for (const Node* dir : survives_in.at(content)) bytes_in[c][dir] += size;
    }
  }
  for (const auto& bytes : bytes_in) {
    for (const auto& [dir, count] : bytes) named.push_back(dir);
  }
  std::sort(named.begin() + static_cast<std::ptrdiff_t>(chosen.size()), named.end());
  named.erase(std::unique(named.begin() + static_cast<std::ptrdiff_t>(chosen.size()), named.end()), named.end());
  std::vector<native_string> names = full_names(named);
  const auto name_of = [&](const Node* dir) -> const native_string& {
    const auto found = std::lower_bound(named.begin() + static_cast<std::ptrdiff_t>(chosen.size()), named.end(), dir);
    return names[static_cast<std::size_t>(found - named.begin())];
  };
  for (std::size_t c = 0; c < chosen.size(); ++c) {
    Covered_directory covered{chosen[c].size, names[c], {}};
    for (const auto& [dir, bytes] : bytes_in[c]) covered.copies_in.push_back({name_of(dir), bytes});
    std::sort(covered.copies_in.begin(), covered.copies_in.end(),
              [](const auto& a, const auto& b) { return a.bytes != b.bytes ? a.bytes > b.bytes : a.path < b.path; });
    found.add(covered.size, std::move(covered));
  }
}
