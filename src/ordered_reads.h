// Reading the content of a pass's files with one reader, in the order the
// files lie on their disk, while every worker digests what it read: a
// spinning disk then reads on where it would seek from file to file.
#pragma once

#include <cstdint>
#include <vector>

#include "digest_engine.h"

// A file whose content must be read, by where it lies on its disk: first
// those whose place the system tells, by place, then the others by inode
// number (or file ID), which on most file systems grows with the place.
struct Content_to_read {
  std::uint64_t place;
  std::uint64_t place_unknown : 1;
  // The file's place in the pass.
  std::uint64_t index : 63;
  bool operator<(const Content_to_read& other) const {
    if (place_unknown != other.place_unknown) return place_unknown < other.place_unknown;
    if (place != other.place) return place < other.place;
    return index < other.index;
  }
};

// Computes the digest of `kind` of every file of `files` that `order` names,
// in that order, each checked and tagged as compute_file_digest() does; what
// goes wrong is said on standard error, in the order of `files`, once all is
// read.
void read_in_disk_order(const std::vector<Node*>& files, const std::vector<Content_to_read>& order, Digest_kind kind,
                        const Digest_settings& settings);
