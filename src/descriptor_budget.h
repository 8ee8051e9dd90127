// How a run shares the descriptors (open files and directories) the process
// may hold. Each worker's cursor keeps the directories of its way open, and
// the one reader keeps files open for the workers that digest them; an open
// refused for want of a descriptor would leave a directory or a file out. So
// under a low limit the cursors keep fewer directories open (and open more
// again as they climb back) and the reader holds fewer files at once.
#pragma once

#include <cstddef>
#include <cstdint>

// The directories a cursor keeps open where descriptors are plenty.
inline constexpr std::size_t full_held_levels = 48;

// Held by the process whatever the workers do: the three standard streams,
// the two reports, the starting directory the scan holds, and a few opened
// for a moment (the digest library's set-up, a disk's queue).
inline constexpr std::uint64_t descriptors_kept_for_the_process = 12;

// The shares of one run.
struct Descriptor_shares {
  // Directories each worker's cursor keeps open: at least a directory and its
  // parent, so that the next directory, mostly a neighbour, costs one open.
  std::size_t held_levels = full_held_levels;
  // Directories the one reader's cursor keeps open.
  std::size_t reader_held_levels = full_held_levels;
  // Files the one reader may hold open at once, each with its directory.
  std::size_t reader_files = 0;
  // Files each worker may digest side by side, each with a copy of its
  // directory, beside its cursor's directories (up to as many as the widest
  // SHA-512 kernel has lanes); below two, one at a time.
  std::size_t lane_files = 0;
};

// The shares of a run of `workers` workers in a process that may hold
// `limit` descriptors, which must be at least least_descriptors(). The
// workers list and digest at once, each holding its cursor's directories and
// one file or listing more, or its files side by side and their directories;
// the one reader reads after them, alone with its cursor and its files.
Descriptor_shares descriptor_shares(std::uint64_t limit, unsigned workers);

// The fewest descriptors a run needs: one worker, or the one reader, with a
// directory and its parent open, and what the process holds besides.
std::uint64_t least_descriptors();
