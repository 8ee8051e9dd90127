// The searches over what the stages found: the directories equal as a
// whole, the sets of directories that hold copies of the same files, the
// groups of equal files and directories, and the covered directories, as the
// reports list them.
#pragma once

#include "findings.h"
#include "stages.h"

struct Search_settings {
  // Every path counts as a copy, even one that reaches the same file as
  // another (a hard link); by default such paths are one file.
  bool links_are_copies = false;
  // Look for covered directories.
  bool covered = false;
  // The most workers a search may run on.
  unsigned workers = 1;
};

// Nothing below a directory with an equal twin is reported again, and the
// files a common-files finding lists are not listed again as equal files.
Findings search_findings(const Index& index, const Full_stage& full, const Search_settings& settings);

// Over every content of `full` that two or more distinct files hold, its
// size times the files but one.
std::uint64_t reclaimable_total(const Groups& full, unsigned workers = 1);
