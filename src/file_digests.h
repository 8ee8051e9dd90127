// Digests of single files, each opened relative to its directory as the scan
// recorded it. A file is read no further than the size the scan measured (and
// one byte more, to see whether it grew); a file that is not the one the scan
// saw, or that changes while it is read, has no digest. The digests consult
// the file's memo before reading any content and store what they compute.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "diagnostics.h"
#include "digest.h"
#include "platform/platform.h"
#include "platform/sha512.h"
#include "progress.h"

// One file as the scan recorded it, in its directory held open.
struct Scanned_file {
  // Open at least until the file is opened, and as long as the file is open
  // where its memo is reached through it (platform::file_memo_needs_its_dir);
  // null once it need not be.
  const platform::Dir* dir;
  const native_string& name;
  // The full path, for messages.
  Name_for_messages path;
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

// The size of the read requests of the full digest. A worker's buffer of
// one read, its extra byte included, stays under the 128 KiB from which
// glibc maps each allocation afresh: each read of a larger buffer's first
// pass took page faults on new pages, and reads of 1 MB made a first run of
// the hash-bound tree 1.2 times slower, and of the real tree 1.1 times,
// nearly all of it in the system. The buffer then also stays in the core's
// own cache while it is digested.
inline constexpr std::size_t full_digest_read_size = 128000;
// The read requests of the one reader, which reads for a disk that seeks:
// each turn it gives a file is a run of these, long enough that the seek to
// the next file costs little beside it.
inline constexpr std::size_t one_reader_read_size = 1024000;
// The partial digest reads this much from each end of the file.
inline constexpr std::size_t partial_digest_part = 512;
// The partial pass reads a file no longer than this whole, in one read, and
// gives its full digest, taken from and stored in the full memo: one read
// where both ends would take two (up to 1,024 bytes the ends are the whole
// file anyway), one record instead of two, and files that differ anywhere
// part at once. Partial keys are only ever compared between files of one
// size, so for these sizes the full digest serves as the partial one, and
// the full stage takes it from the partial stage: such a file is reached
// once. Up to 16 KiB, digesting the rest of the file costs less than the
// open, checks, read and close of a second visit for a file whose partial
// key turns out shared; and it is the default size below which no memo is
// kept, so that without a memo a small file is opened once in any run.
inline constexpr std::uint64_t read_whole_up_to = 16384;

// The digest the pass of `kind` computes of a file of `size` bytes.
Digest_kind digested_kind(std::uint64_t size, Digest_kind kind);

// The digest of `kind`: of the first and last 512 bytes, or of the whole file
// (also for `partial` when the file is no longer than read_whole_up_to). When
// `full` is given and a partial digest came from a fresh memo, a fresh memo
// of the full digest goes there too, so that a later pass need not open the
// file again.
// Each read is counted on `progress` as it is made.
Digest_outcome digest_of_file(const Scanned_file& file, Digest_kind kind, const Memo_use& memo, File_progress& progress,
                              Digest& result, native_ostream& say, std::optional<Digest>* full = nullptr);

// The same in two halves, for reading files in the order they lie on their
// disk: first the memo, by any thread, then the content, read by one thread
// and digested by others.
//
// Opens the file and takes its memo when fresh: `computed` with `fresh` set
// when `result` holds the digest (and `full` as above); `computed` with
// `fresh` clear when the content must be read, `position` then saying where
// it lies on its disk, when the system tells.
Digest_outcome digest_from_memo(const Scanned_file& file, Digest_kind kind, const Memo_use& memo, Digest& result,
                                bool& fresh, std::optional<std::uint64_t>& position, native_ostream& say,
                                std::optional<Digest>* full = nullptr);

// One read of a digest: `count` bytes from `offset`, and one more byte where
// the file must end there, to see that it does.
struct Digest_range {
  std::uint64_t offset = 0;
  std::size_t count = 0;
  bool expect_end = false;
};
// The reads of the pass of `kind` over a file of `size` bytes (those of its
// digested_kind()), in order, a full digest's of up to `read_size` bytes.
std::size_t digest_range_count(std::uint64_t size, Digest_kind kind, std::size_t read_size = full_digest_read_size);
Digest_range digest_range(std::uint64_t size, Digest_kind kind, std::size_t index,
                          std::size_t read_size = full_digest_read_size);
// Room for the largest read of a digest of `kind`, its extra byte included.
std::size_t digest_buffer_size(Digest_kind kind, std::size_t read_size = full_digest_read_size);

// The content of one file read for its digest: open() and read() by the
// thread that reads, finish() by the one that digested what was read. The
// file, and its directory, stay open until the object goes.
class Content_digest {
 public:
  // Opens `file` (which must outlive this) as the scan recorded it; computed
  // when it may be read, failed when it could not be opened (said).
  Digest_outcome open(const Scanned_file& file, Digest_kind kind, native_ostream& say);
  // The same, taking the file's memo when fresh as digest_from_memo() does:
  // `computed` with `fresh` set when `result` holds the digest (and `full` as
  // there), with `fresh` clear when the content must be read. A file whose
  // memo `memo` neither takes nor stores is measured only by finish(), after
  // its reads: what is read is the listed file's only once finish() says so.
  Digest_outcome open_taking_memo(const Scanned_file& file, Digest_kind kind, const Memo_use& memo, Digest& result,
                                  bool& fresh, native_ostream& say, std::optional<Digest>* full = nullptr);
  // Reads `range` into `buffer`; failed (said) or changed (not said) when the
  // read went wrong.
  Digest_outcome read(const Digest_range& range, unsigned char* buffer, native_ostream& say);
  // Once every range is in `context`: checks that the file is still as the
  // scan saw it, and stores its memo.
  Digest_outcome finish(platform::Sha512& context, const Memo_use& memo, Digest& result, native_ostream& say);
  // The same for a digest computed elsewhere of every range read.
  Digest_outcome finish(const Digest& computed, const Memo_use& memo, Digest& result, native_ostream& say);

 private:
  platform::Input_file input_;
  const Scanned_file* file_ = nullptr;
  Digest_kind kind_ = Digest_kind::full;
  // Opened without a check, for a file with no memo to take or store: only
  // finish() tells whether it is the file the scan listed.
  bool unchecked_ = false;
};
