#include "stages.h"

#include <algorithm>
#include <string>
#include <utility>

namespace {

// A child directory's digest text enters its parent's digest behind this
// character, which no digest text holds. Without it a file whose bytes are a
// directory's digest input would stand for that directory in their parents'
// digests, and a directory holding the one would equal a directory holding the
// other.
constexpr char child_directory_marker = '/';

// `keyed` sorted by key, as groups of the runs of two or more.
template <typename Key>
Groups runs_of(std::vector<std::pair<Key, Node*>>& keyed) {
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Groups groups;
  for (std::size_t begin = 0; begin < keyed.size();) {
    std::size_t end = begin + 1;
    while (end < keyed.size() && keyed[end].first == keyed[begin].first) ++end;
    if (end - begin >= 2) {
      for (std::size_t i = begin; i < end; ++i) groups.members.push_back(keyed[i].second);
      groups.run_ends.push_back(groups.members.size());
    }
    begin = end;
  }
  return groups;
}

// The digest of a directory from its children's, when each has one.
bool compose(const Node& dir, const Digest_table& digests, Digest& composed) {
  std::vector<std::string> texts;
  texts.reserve(dir.children().size());
  for (const Node* child : dir.children()) {
    const Digest* const digest = digests.find(*child);
    if (digest == nullptr) return false;
    texts.push_back(digest_text(*digest));
    if (child->is_dir) texts.back().insert(texts.back().begin(), child_directory_marker);
  }
  std::sort(texts.begin(), texts.end());
  platform::Sha512 context;
  for (const std::string& text : texts) context.add(text.data(), text.size());
  composed = finish_digest(context);
  return true;
}

}  // namespace

void Digest_table::set(const Node& record, const Digest& digest) {
  slot_[record.id] = static_cast<std::uint32_t>(digests_.size());
  digests_.push_back(digest);
}

void Digest_table::take(const std::vector<Node*>& files, Pass_digests&& pass) {
  if (digests_.empty()) {
    // The pass's own room becomes the table's: no copy of a digest.
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (pass.has[i]) slot_[files[i]->id] = static_cast<std::uint32_t>(i);
    }
    digests_ = std::move(pass.digests);
    return;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (pass.has[i]) set(*files[i], pass.digests[i]);
  }
}

std::vector<bool> members_of(const Groups& groups, std::size_t records) {
  std::vector<bool> members(records, false);
  for (const Node* member : groups.members) members[member->id] = true;
  return members;
}

Groups size_groups(const Index& index) {
  std::vector<std::pair<std::uint64_t, Node*>> keyed;
  keyed.reserve(index.size());
  for (Node* record : index.records()) {
    if (record->parent != nullptr) keyed.emplace_back(record->size, record);
  }
  return runs_of(keyed);
}

std::vector<Node*> files_among(const Index& index, const std::vector<bool>& chosen) {
  std::vector<Node*> files;
  for (Node* record : index.records()) {
    if (!record->is_dir && chosen[record->id]) files.push_back(record);
  }
  return files;
}

void add_directory_digests(const Index& index, Digest_table& digests) {
  // Every record comes after the directories above it: backwards, each
  // directory comes after its children.
  for (std::size_t id = index.size(); id-- > 1;) {
    const Node& dir = index[static_cast<std::uint32_t>(id)];
    if (!dir.is_dir || dir.incomplete || dir.left_out) continue;
    Digest composed;
    if (compose(dir, digests, composed)) digests.set(dir, composed);
  }
}

Groups digest_groups(const Index& index, const Digest_table& digests, const std::vector<bool>& candidates) {
  // Sorted by the first eight bytes held beside each record, so that most
  // comparisons touch no digest; only equal heads look further.
  struct Key {
    std::uint64_t head;
    const Digest* digest;
    bool operator<(const Key& other) const { return head != other.head ? head < other.head : *digest < *other.digest; }
    bool operator==(const Key& other) const { return head == other.head && *digest == *other.digest; }
  };
  std::vector<std::pair<Key, Node*>> keyed;
  for (Node* record : index.records()) {
    if (record->parent == nullptr || !candidates[record->id]) continue;
    if (const Digest* const digest = digests.find(*record)) keyed.emplace_back(Key{digest->head(), digest}, record);
  }
  return runs_of(keyed);
}

Partial_stage run_partial_stage(const Index& index, const Digest_settings& settings) {
  Partial_stage stage{members_of(size_groups(index), index.size()), {}, Digest_table(index.size())};
  const std::vector<Node*> files = files_among(index, stage.shares_size);
  Pass_digests pass = compute_file_digests(files, Digest_kind::partial, "partial digests", settings);
  std::vector<std::pair<const Node*, Digest>> full_from_memo;
  full_from_memo.reserve(pass.full_from_memo.size());
  for (const auto& [place, digest] : pass.full_from_memo) full_from_memo.emplace_back(files[place], digest);
  Digest_table partial(index.size());
  partial.take(files, std::move(pass));
  add_directory_digests(index, partial);
  stage.shares_partial = members_of(digest_groups(index, partial, stage.shares_size), index.size());
  for (const auto& [file, digest] : full_from_memo) {
    if (stage.shares_partial[file->id]) stage.full_from_memo.set(*file, digest);
  }
  return stage;
}

Full_stage run_full_stage(const Index& index, const Digest_settings& settings, Partial_stage&& partial) {
  Full_stage stage{std::move(partial.full_from_memo), {}};
  std::vector<Node*> files = files_among(index, partial.shares_partial);
  std::erase_if(files, [&](const Node* file) { return stage.digests.find(*file) != nullptr; });
  stage.digests.take(files, compute_file_digests(files, Digest_kind::full, "full digests", settings));
  add_directory_digests(index, stage.digests);
  stage.groups = digest_groups(index, stage.digests, partial.shares_partial);
  return stage;
}
