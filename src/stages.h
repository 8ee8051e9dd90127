// The stages between the scan and the searches, each a function of what the
// stages before it gave: the groups of records that share a size, the files
// those hold, their digests, the directories' digests composed from them,
// and the groups that share a digest. A record takes part in a stage only
// when it shared the key of every stage before, so dearer digests are
// computed only for files that may still have a twin.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "digest.h"
#include "digest_engine.h"
#include "node.h"

// One kind of digest of records, files' and directories' alike, by id.
class Digest_table {
 public:
  Digest_table() = default;
  explicit Digest_table(std::size_t records) : slot_(records, none) {}

  // The digest of `record`, or null when it has none.
  const Digest* find(const Node& record) const {
    const std::uint32_t slot = slot_[record.id];
    return slot == none ? nullptr : &digests_[slot];
  }
  void set(const Node& record, const Digest& digest);
  // Takes the digests a pass computed for `files`.
  void take(const std::vector<Node*>& files, Pass_digests&& pass);

 private:
  static constexpr std::uint32_t none = UINT32_MAX;
  std::vector<std::uint32_t> slot_;
  std::vector<Digest> digests_;
};

// Records gathered by a key: the runs of two or more that share one, each
// run's members consecutive, runs in ascending order of their key.
struct Groups {
  std::vector<Node*> members;
  // Where each run ends in `members`.
  std::vector<std::size_t> run_ends;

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

// Whether each record, by id, is a member of one of the runs.
std::vector<bool> members_of(const Groups& groups, std::size_t records);

// Every record but the root (files and directories together) that shares
// its size with another.
Groups size_groups(const Index& index);

// The files among `chosen` (by id), in depth-first order: the order the
// digest workers take them in, and say what they find in.
std::vector<Node*> files_among(const Index& index, const std::vector<bool>& chosen);

// The digest of each directory that was wholly compared and whose every
// child has one: of the sorted digest texts of its children, each child
// directory's marked. Computed once for every directory, children first.
void add_directory_digests(const Index& index, Digest_table& digests);

// The records among `candidates` (by id) that have a digest, in runs that
// share it.
Groups digest_groups(const Index& index, const Digest_table& digests, const std::vector<bool>& candidates);

// What the partial stage gives the full one.
struct Partial_stage {
  // Records, by id, that share their size, and those that share their size
  // and partial digest.
  std::vector<bool> shares_size;
  std::vector<bool> shares_partial;
  // The full digests that fresh memos held beside the partial ones, of the
  // files whose partial digest is shared; no other file's full digest is
  // taken, since such a file has no twin and nothing may be composed from it.
  Digest_table full_from_memo;
};

// The size groups, then the partial digests of the files in them (computed
// with `settings`) and of the directories, and the records that share one.
// The partial digests are let go once the stage is done.
Partial_stage run_partial_stage(const Index& index, const Digest_settings& settings);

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
