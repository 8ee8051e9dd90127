// One pass of digests over files of the index: how it is computed, what it
// gives, and the reaching of one file as the scan recorded it. Each file is
// opened relative to its directory held open by a cursor, its memo taken
// when fresh, its content read otherwise; a file that fails or changed is
// said once and left out for the rest of the run.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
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

// Where a pass keeps what it computes, by each file's place in the pass.
// Each is called at most once for each file, by the one worker that computed
// it, while other workers call it for other files: keep() may write each
// file's own slot unlocked, keep_full_from_memo() must lock whatever the
// files share.
class Digest_sink {
 public:
  virtual void keep(std::size_t file, const Digest& digest) = 0;
  // The full digest a fresh memo held beside the partial one of `file`.
  // Not the digest of a file the partial pass read whole: kept for every
  // such file until the partial keys are grouped, those would cost 72 bytes
  // a file, while only the few whose key is shared need them.
  virtual void keep_full_from_memo(std::size_t file, const Digest& digest) = 0;

 protected:
  ~Digest_sink() = default;
};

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

// Computes the digest of `kind` of file node `file` into `result`, reaching
// its directory through `cursor` and counting what it reads on `progress`;
// false when it has none (the file is then left out). A full digest a fresh memo held beside a partial one goes to
// `full`, when given.
bool compute_file_digest(Node& file, Digest_kind kind, const Memo_use& memo, Dir_cursor& cursor,
                         File_progress& progress, native_ostream& say, Digest& result,
                         std::optional<Digest>* full = nullptr);

// Takes the digest of `file`, the pass's file `index`, from its memo when
// fresh: true, with the full one a fresh partial memo held beside it in
// `full`. Otherwise adds the file to `to_read` and computes nothing.
bool take_memo_or_plan_read(Node& file, std::size_t index, Digest_kind kind, const Memo_use& memo, Dir_cursor& cursor,
                            native_ostream& say, Digest& digest, std::optional<Digest>& full,
                            std::vector<Content_to_read>& to_read);

// A file whose content a worker reads by turns with others. It is open, so
// that the worker's cursor may move on while it is read; where its memo is
// reached through its directory, with a copy of that directory that the
// files of the directory share.
struct File_in_reading {
  Node* node = nullptr;
  // The file's place in the pass.
  std::size_t index = 0;
  // Null where the open file needs no directory.
  std::shared_ptr<const platform::Dir> dir;
  native_string name;
  std::optional<Scanned_file> scanned;
  Content_digest content;
  // The next of its digest's ranges to read.
  std::size_t next_range = 0;
};

// The room of the files a worker has in reading, kept from one file to the
// next: its lanes read one file after another, and the workers share one
// heap. Not thread-safe: one to a worker.
class Reading_room {
 public:
  // A new File_in_reading, in room given back before when there is some.
  std::unique_ptr<File_in_reading> take();
  // Closes `file`, which take() gave (or null), at once and keeps its room.
  void give(std::unique_ptr<File_in_reading> file);

 private:
  std::vector<std::unique_ptr<File_in_reading>> spare_;
};

// The directories a worker's (or the reader's) files in reading are opened
// in. Where the open file reaches its memo through its directory
// (platform::file_memo_needs_its_dir), each file holds a copy of it, one
// copy for the run of files of one directory; elsewhere none.
class Dir_copies {
 public:
  // Directory node `dir` reached through `cursor`, open until the cursor
  // moves on, with the copy a file in reading is to hold of it in `held`
  // (null where it needs none); null when the directory cannot be reached as
  // the scan saw it (said on `say`), or the system gives no copy where one
  // is needed.
  const platform::Dir* reach(Node& dir, Dir_cursor& cursor, native_ostream& say,
                             std::shared_ptr<const platform::Dir>& held);

 private:
  const Node* node_ = nullptr;
  std::shared_ptr<const platform::Dir> copy_;
};

// How a file reached to be read by turns came out.
enum class Reached {
  // Its digest is known: from its fresh memo, or read at once for want of a
  // copy of its directory.
  digested,
  // Open in `reading`.
  to_read,
  // It has no digest; said and left out as by compute_file_digest().
  none,
};

// Reaches `file`, the pass's file `index`, through `cursor` as
// compute_file_digest() does. Its fresh memo gives `digest` (and the full one
// a fresh partial memo held beside it, `full`); otherwise the file is opened
// into `reading`, taken from `room`, for its content to be read by turns,
// counted on `progress`.
Reached reach_for_reading(Node& file, std::size_t index, Digest_kind kind, const Memo_use& memo, Dir_cursor& cursor,
                          Dir_copies& copies, File_progress& progress, native_ostream& say, Digest& digest,
                          std::optional<Digest>& full, Reading_room& room, std::unique_ptr<File_in_reading>& reading);

// Settles a file in reading whose reads or finish came out `outcome`: one
// that changed is said and left out, one that failed left out.
void settle_reading(File_in_reading& reading, Digest_outcome outcome, native_ostream& say);
// Names the file `reading.node` in `dir` as the scan recorded it, ready for
// its content to be opened: the directory Dir_copies::reach() gave.
void describe_for_reading(File_in_reading& reading, const platform::Dir& dir);
// Once the file is open: forgets its directory unless it holds a copy.
void opened_for_reading(File_in_reading& reading);

// Keeps the digest of the pass's file `index`, and `full`, the full digest a
// fresh memo held beside a partial one.
void keep_digest(Digest_sink& sink, std::size_t index, const Digest& digest,
                 const std::optional<Digest>& full = std::nullopt);

// The bytes the digest of `kind` reads of a file of `size` bytes.
std::uint64_t bytes_to_read(std::uint64_t size, Digest_kind kind);
