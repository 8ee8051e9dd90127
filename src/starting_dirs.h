// The starting directories, each scanned once: two arguments that name the
// same directory are one, and a starting directory that another's scan
// reaches is scanned as part of that one. Either would otherwise report a
// directory, or the files in it, as copies of themselves.
#pragma once

#include <vector>

#include "diagnostics.h"
#include "name_set.h"
#include "node.h"
#include "scan.h"

// The directories of `dirs` (in the order the user named them) that name no
// directory named before them; each one folded is said on `say`. A directory
// that cannot be opened is kept, for the scan to say why.
Name_set fold_same_directories(const std::vector<native_string>& dirs, native_ostream& say);

// Scans each directory of `dirs` below the index's root, then numbers the
// index. One that the scan of another reaches (it lies inside it, and nothing
// on the way is left out by the scan) is scanned only as part of that one,
// said on `say`. Each scan lists on `workers` threads and leaves `own_files`
// out. False when a starting directory could not be scanned (it does not
// exist, is no directory, or cannot be opened or listed at its top).
bool scan_starting_dirs(Index& index, const Name_set& dirs, native_ostream& say, unsigned workers = 1,
                        const Own_files& own_files = {});
