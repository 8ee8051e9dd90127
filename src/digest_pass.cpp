/*
 * Settles the files of a pass one at a time, in either of two ways. A file is digested, or its
 * memo taken, within one call while the cursor holds its directory; or it is opened into a
 * File_in_reading, so that its content can be read after the cursor has moved on. Both ways
 * describe the file by what the scan recorded and turn a bad outcome into the node's left_out
 * flag, which later calls check first.
 */
#include "digest_pass.h"

#include <algorithm>
#include <memory>
#include <type_traits>

namespace {

// Reaches `file` through `cursor` and gives it as the scan recorded it to
// `digest`, which fills `result` and says whether it did; a file that changed
// is said and left out, one that failed is left out.
template <typename Compute>
bool settle_file_digest(Node& file, Dir_cursor& cursor, native_ostream& say, const Compute& digest) {
  if (file.left_out) return false;
  const platform::Dir* const dir = cursor.open(*file.parent, say);
  if (dir == nullptr) return false;
  const native_string name(file.file_name());
  const Scanned_file scanned{dir,
                             name,
                             [&file] { return file.get_full_name(); },
                             file.identity(),
                             file.size,
                             file.last_write,
                             file.last_write_valid};
  bool computed = false;
  switch (digest(scanned, computed)) {
    case Digest_outcome::computed:
      // The outcome can be computed with the flag still false: no fresh memo gave a digest, and
      // the file stays in the pass to be read.
      return computed;
    case Digest_outcome::changed:
      // Sets left_out itself and is silent when it is already set, so setting the flag before this
      // call would lose the message.
      say_changed(file, say);
      return false;
    case Digest_outcome::failed:
      file.left_out = true;
      return false;
  }
  return false;
}

}  // namespace

// False has two meanings: the file was added to `to_read`, or it is left out and nothing was
// added.
bool take_memo_or_plan_read(Node& file, std::size_t index, Digest_kind kind, const Memo_use& memo, Dir_cursor& cursor,
                            native_ostream& say, Digest& digest, std::optional<Digest>& full,
                            std::vector<Content_to_read>& to_read) {
  return settle_file_digest(file, cursor, say, [&](const Scanned_file& scanned, bool& computed) {
    std::optional<std::uint64_t> place;
    const Digest_outcome outcome = digest_from_memo(scanned, kind, memo, digest, computed, place, say,
                                                    kind == Digest_kind::partial ? &full : nullptr);
    if (outcome == Digest_outcome::computed && !computed) {
      // The flag is compared before the place, so a file at known place 9000 sorts before one
      // known only by inode number 12.
      to_read.push_back(Content_to_read{place.value_or(file.identity().index), !place, index});
    }
    return outcome;
  });
}

bool compute_file_digest(Node& file, Digest_kind kind, const Memo_use& memo, Dir_cursor& cursor,
                         File_progress& progress, native_ostream& say, Digest& result, std::optional<Digest>* full) {
  return settle_file_digest(file, cursor, say, [&](const Scanned_file& scanned, bool& computed) {
    const Digest_outcome outcome = digest_of_file(scanned, kind, memo, progress, result, say, full);
    computed = outcome == Digest_outcome::computed;
    return outcome;
  });
}

const platform::Dir* Dir_copies::reach(Node& dir, Dir_cursor& cursor, native_ostream& say,
                                       std::shared_ptr<const platform::Dir>& held) {
  held.reset();
  if (!platform::file_memo_needs_its_dir()) return cursor.open(dir, say);
  // A directory left out since its copy was made is asked of the cursor,
  // which says so.
  if (node_ != &dir || !copy_ || dir.left_out) {
    // Dropped before the new directory is tried, so that a failure below leaves no copy of the
    // former directory under the new node. Files in reading that share the old copy keep it open.
    copy_.reset();
    node_ = &dir;
    const platform::Dir* const open = cursor.open(dir, say);
    if (open == nullptr) return nullptr;
    auto copy = std::make_shared<platform::Dir>();
    // Null here without leaving the directory out, which is how reach_for_reading() tells a
    // missing copy from an unreachable directory.
    if (!platform::duplicate_dir(*open, *copy)) return nullptr;
    copy_ = std::move(copy);
  }
  // Only the last directory is remembered: files from A, A, B share two copies, while A, B, A
  // takes three.
  held = copy_;
  return held.get();
}

std::unique_ptr<File_in_reading> Reading_room::take() {
  if (spare_.empty()) return std::make_unique<File_in_reading>();
  std::unique_ptr<File_in_reading> file = std::move(spare_.back());
  spare_.pop_back();
  return file;
}

void Reading_room::give(std::unique_ptr<File_in_reading> file) {
  if (file == nullptr) return;
  // Made anew in its room, which cannot fail once the old one is gone; its
  // name keeps its room too.
  static_assert(std::is_nothrow_default_constructible_v<File_in_reading>);
  native_string name = std::move(file->name);
  // Closes the file now rather than when the room is next taken. The pointer owns the room
  // throughout, so a throw before the object is rebuilt would destroy it twice.
  std::destroy_at(file.get());
  std::construct_at(file.get());
  name.clear();
  file->name = std::move(name);
  spare_.push_back(std::move(file));
}

Reached reach_for_reading(Node& file, std::size_t index, Digest_kind kind, const Memo_use& memo, Dir_cursor& cursor,
                          Dir_copies& copies, File_progress& progress, native_ostream& say, Digest& digest,
                          std::optional<Digest>& full, Reading_room& room, std::unique_ptr<File_in_reading>& reading) {
  if (file.left_out) return Reached::none;
  std::optional<Digest>* const full_memo = kind == Digest_kind::partial ? &full : nullptr;
  std::unique_ptr<File_in_reading> opened = room.take();
  // Every way out after the room is taken, except to_read, goes through here, so that a file not
  // to be read gives its room back at once.
  const auto done_with = [&](Reached reached) {
    room.give(std::move(opened));
    return reached;
  };
  const platform::Dir* const dir = copies.reach(*file.parent, cursor, say, opened->dir);
  if (dir == nullptr) {
    if (file.parent->left_out) return done_with(Reached::none);
    // Read at once, as a worker reads alone, while the cursor holds the
    // directory.
    return done_with(compute_file_digest(file, kind, memo, cursor, progress, say, digest, full_memo) ? Reached::digested
                                                                                                     : Reached::none);
  }
  opened->node = &file;
  opened->index = index;
  describe_for_reading(*opened, *dir);
  bool fresh = false;
  const Digest_outcome outcome =
      opened->content.open_taking_memo(*opened->scanned, kind, memo, digest, fresh, say, full_memo);
  // Must follow the open, which is handed the directory, and come before the cursor moves on.
  opened_for_reading(*opened);
  if (outcome != Digest_outcome::computed) {
    settle_reading(*opened, outcome, say);
    return done_with(Reached::none);
  }
  // Not fresh means the file is open but has no digest yet; the caller then owns it through
  // `reading`.
  if (fresh) return done_with(Reached::digested);
  reading = std::move(opened);
  return Reached::to_read;
}

void describe_for_reading(File_in_reading& reading, const platform::Dir& dir) {
  const Node& file = *reading.node;
  reading.name.assign(file.file_name());
  // Needs `reading.node` set beforehand. The full name is passed as a function that refers to the
  // node, so no path is built here.
  reading.scanned.emplace(Scanned_file{&dir, reading.name, [&file] { return file.get_full_name(); }, file.identity(),
                                       file.size, file.last_write, file.last_write_valid});
}

void opened_for_reading(File_in_reading& reading) {
  // With no copy held, the pointer is to the cursor's own directory, which lasts only until its
  // next open.
  if (!reading.dir) reading.scanned->dir = nullptr;
}

void settle_reading(File_in_reading& reading, Digest_outcome outcome, native_ostream& say) {
  if (outcome == Digest_outcome::changed) say_changed(*reading.node, say);
  if (outcome == Digest_outcome::failed) reading.node->left_out = true;
}

void keep_digest(Digest_sink& sink, std::size_t index, const Digest& digest, const std::optional<Digest>& full) {
  sink.keep(index, digest);
  if (full) sink.keep_full_from_memo(index, *full);
}

std::uint64_t bytes_to_read(std::uint64_t size, Digest_kind kind) {
  // Asks for the kind digested at this size, since a partial pass reads some files whole; those
  // count their full size, not two parts.
  return digested_kind(size, kind) == Digest_kind::full ? size : 2 * partial_digest_part;
}
