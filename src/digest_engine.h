// Computing the digests of files: each file is opened relative to its
// directory as the scan saw it, its memo taken when fresh, its content read
// otherwise. A file that fails or changed is said once and left out for the
// rest of the run. The files of a pass are shared out among workers, one
// directory's run of files at a time; what they say is printed in the order
// one worker would say it.
#pragma once

#include <cstdint>
#include <vector>

#include "dir_cursor.h"
#include "file_digests.h"
#include "node.h"

// How the digests of a run are computed.
struct Digest_settings {
  // Threads that open, read and digest files; at least one.
  unsigned workers = 1;
  Memo_use memo;
  // Content is read by one reader, file after file in the order the files
  // lie on their disk, while the workers take the memos and digest what the
  // reader read: for a disk where a seek costs more than a read.
  bool one_reader = false;
};

// Computes and keeps the digest of `kind` of file node `file`, reaching its
// directory through `cursor`; false when it has none.
bool compute_file_digest(Node& file, Digest_kind kind, const Memo_use& memo, Dir_cursor& cursor, native_ostream& say);

// The bytes the digest of `kind` reads of a file of `size` bytes.
std::uint64_t bytes_to_read(std::uint64_t size, Digest_kind kind);

// The same for every file of `files`, in their order, failures said on
// standard error (with one reader, what the reads say comes after what the
// memos said); the status line counts them as stage `stage`.
void compute_file_digests(const std::vector<Node*>& files, Digest_kind kind, const char* stage,
                          const Digest_settings& settings);
