// Whether one reader, reading file after file in the order they lie on the
// disk, serves a run better than every worker reading at once: decided by
// what the disks do, not by what they say. A disk that takes a seek for a
// read at a scattered place (3 ms or more) is read by one reader; any other
// (solid state, a virtual disk on fast storage, the page cache of a network
// file system) by every worker.
#pragma once

#include <optional>
#include <vector>

#include "node.h"
#include "run_facts.h"

// What a few reads of a disk past the system's cache took.
struct Disk_probe {
  // Seconds, one for each read made.
  std::vector<double> read_seconds;
  // The file system refused such reads (tmpfs, some network file systems):
  // the disk's own word of whether it is rotational is taken instead.
  bool uncached_refused = false;
  bool says_rotational = false;
};

// Whether a disk so probed takes a seek for each scattered read: the median
// read took 3 ms or more.
bool disk_seeks(const Disk_probe& probe);

// The median read of a probe in milliseconds; none without a read.
std::optional<double> median_read_ms(const Disk_probe& probe);

// Probes each disk that `files` (about to be read) lie on, once, with up to
// 16 reads of 4 KiB at places spread over them, in 200 ms at most, each file
// reached as the scan recorded it; one reader when any of those disks seeks.
// Files or directories that cannot be reached now are passed over without a
// word: the reads that follow say what they find. The files' disks are
// counted, and each disk's reads made, on up to `workers` workers.
Reader_facts choose_reader(const std::vector<Node*>& files, unsigned workers = 1);
