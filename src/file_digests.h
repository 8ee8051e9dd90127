// Digests of single files, each opened relative to its directory as the scan
// recorded it. A file is read no further than the size the scan measured (and
// one byte more, to see whether it grew); a file that is not the one the scan
// saw, or that changes while it is read, has no digest. The digests consult
// the file's memo before reading any content and store what they compute.
#pragma once

#include <cstdint>
#include <string>

#include "diagnostics.h"
#include "platform/platform.h"

// One file as the scan recorded it, in its directory held open.
struct Scanned_file {
  const platform::Dir& dir;
  const native_string& name;
  // The full path, for messages.
  native_string path;
  platform::Identity identity;
  std::uint64_t size = 0;
  platform::File_time last_write;
  bool last_write_valid = false;
};

// The two digests of a file: of its first and last 512 bytes, and of all of it.
enum class Digest_kind { partial, full };

// What a run lets the memo do: be read, be written, for files of at least
// `min_size` bytes.
struct Memo_use {
  bool read = true;
  bool write = true;
  std::uint64_t min_size = 0;
};

enum class Digest_outcome {
  computed,
  // It could not be opened or read: said on the message stream.
  failed,
  // Not the file the scan saw, or it changed while it was read: nothing said.
  changed,
};

// The digest of the first and last 512 bytes (of the whole file when it is no
// longer than 512 bytes). When `full` is given and the partial digest came from
// a fresh memo, a fresh memo of the full digest goes there too, so that a
// later pass need not open the file again.
Digest_outcome partial_SHA512_of_file(const Scanned_file& file, const Memo_use& memo, std::string& result,
                                      native_ostream& say, std::string* full = nullptr);
// The digest of the whole file.
Digest_outcome SHA512_of_file(const Scanned_file& file, const Memo_use& memo, std::string& result, native_ostream& say);

// The size of the read requests of the full digest.
inline constexpr std::size_t full_digest_read_size = 1024000;
