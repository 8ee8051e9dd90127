// Covered directories: directories whose every file has a copy outside them,
// chosen so that all of those listed can be deleted together and every
// content they hold still has a copy elsewhere.
#pragma once

#include "equal_groups.h"
#include "findings.h"
#include "stages.h"
#include "storage.h"

// Adds to `found` the covered directories. A candidate was wholly
// compared, holds a file that is not empty, is neither a member of an
// equal-directories group nor below one (`equal_dirs`), and each file below
// it that is not empty is one of two or more of its content (storage.unit()
// tells) with a path of that content outside it. Candidates are taken
// largest first (ties by path), each when every content below it still has a
// path outside everything taken, itself included; one inside a directory
// taken is not looked at again.
void add_covered_dirs(const Index& index, const Groups& full, const Equal_dirs& equal_dirs, const Storage& storage,
                      Found& found);
