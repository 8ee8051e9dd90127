// Reading the content of a pass's files with one reader, in the order the
// files lie on their disk, while every worker digests what it read: a
// spinning disk then reads on where it would seek from file to file.
#pragma once

#include <cstdint>
#include <vector>

#include "digest_pass.h"

// Computes the digest of `kind` of every file of `files` that `order` names,
// in that order, each checked and tagged as compute_file_digest() does, into
// `results`; what goes wrong is said on standard error, in the order of
// `files`, once all is read.
void read_in_disk_order(const std::vector<Node*>& files, const std::vector<Content_to_read>& order, Digest_kind kind,
                        const Digest_settings& settings, Digest_sink& results);
