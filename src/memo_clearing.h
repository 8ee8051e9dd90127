// Clearing the memo: the two records removed from every file of the scanned
// trees, for a user who wants no trace of the program left on the files.
#pragma once

#include <cstdint>

#include "node.h"

struct Memo_clearing {
  // Files that held at least one record, and the records removed.
  std::uint64_t files = 0;
  std::uint64_t records = 0;
};

// Removes both memo records from every file below `root` (as root, the
// records runs by other users keep too), each file opened as the scan saw it;
// what fails is said on standard error.
Memo_clearing clear_memos(Node& root);
