// Equal groups: the directories whose trees are equal to another's, whose
// insides are then not reported again, and the groups of equal files and
// directories that the report lists.
#pragma once

#include <vector>

#include "findings.h"
#include "stages.h"
#include "storage.h"

// The groups of equal directories that prune what lies below them.
struct Equal_dirs {
  // The directories of one content and size, not empty, that are two or
  // more (storage.unit() tells), in runs of one content. A group whose
  // members all share storage holds nothing to delete: it prunes nothing,
  // and its files take part as files.
  Groups groups;
  // The records (by id) strictly below a member.
  std::vector<bool> hidden;
};

Equal_dirs below_equal_dirs(const Index& index, const Groups& full, const Storage& storage);

// Adds to `found` the groups of equal files, or equal directories, of one
// size, not empty, whose paths hold two or more (storage.unit() tells):
// those not below an equal directory (`equal_dirs.hidden`), leaving out the
// files a common-files finding lists (`in_common`). A file or directory whose
// only other copies lie below equal directories is listed with those copies
// that lie in the first member of each finding they lie in.
void add_equal_groups(const Groups& full, const Digest_table& digests, const Equal_dirs& equal_dirs,
                      const std::vector<bool>& in_common, const Storage& storage, Found& found);
