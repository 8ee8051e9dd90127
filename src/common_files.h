// Common files: sets of directories that hold copies of the same files under
// three or more names, reported once per set instead of once per file.
#pragma once

#include <vector>

#include "findings.h"
#include "stages.h"
#include "storage.h"

// Adds to `found` a finding for each set of two or more directories whose
// shared copies (files of one content of `full`, not below an equal
// directory: `hidden`) go by three or more names; gives the files those
// findings list, by id. A content whose paths are all one (storage.unit()
// tells) has no copies.
std::vector<bool> find_common_files(const Index& index, const Groups& full, const Digest_table& digests,
                                    const std::vector<bool>& hidden, const Storage& storage, Found& found);
