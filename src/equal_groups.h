// Equal groups: the directories whose trees are equal to another's, whose
// insides are then not reported again, and the groups of equal files and
// directories that the report lists.
#pragma once

#include <vector>

#include "findings.h"
#include "stages.h"

// The records (by id) below a directory that has an equal twin: the groups
// of `full` (the runs of one full digest) that hold two or more directories
// of one size, not all empty.
std::vector<bool> below_equal_dirs(const Index& index, const Groups& full);

// Adds to `results` the groups of two or more equal files, or equal
// directories, of one size that are not below an equal directory (`hidden`),
// leaving out of each the files a common-files finding lists (`in_common`).
void add_equal_groups(const Index& index, const Groups& full, const Digest_table& digests,
                      const std::vector<bool>& hidden, const std::vector<bool>& in_common, Results& results);
