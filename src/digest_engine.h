// The digest engine: the files of a pass are shared out among workers, one
// directory's run of files at a time, each worker taking memos and reading
// content, or, with one reader, taking the memos and digesting what that
// reader read in disk order. What they say is printed in the order one
// worker would say it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "digest_pass.h"

// The digest of `kind` of every file of `files`, into `sink`; failures said
// on standard error in the order of the files (with one reader, what the
// reads say comes after what the memos said); the status line counts them
// as stage `stage`.
void compute_file_digests(const std::vector<Node*>& files, Digest_kind kind, const char* stage,
                          const Digest_settings& settings, Digest_sink& sink);

// Whether the files of a pass that read long (`total` bytes in all, the
// longest `longest`) may share a worker's SHA-512 lanes, up to `lanes` of
// them on each of `workers`, rather than go one to a worker at the
// provider's speed. Sharing digests `speedup` times as many bytes a second
// on each worker, but each of its files that much slower than alone, so it
// pays only where the pass is long for the workers and not for its longest
// file.
bool long_files_share_lanes(std::uint64_t total, std::uint64_t longest, unsigned workers, std::size_t lanes,
                            double speedup);
