#include "file_digests.h"

#include <memory>
#include <streambuf>

#include "memo.h"
#include "name_set.h"
#include "run_facts.h"

namespace {

// A message stream that keeps nothing, one per thread.
native_ostream& unsaid() {
  struct Discarding_buffer : std::basic_streambuf<native_char> {
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  };
  thread_local Discarding_buffer buffer;
  thread_local native_ostream stream(&buffer);
  return stream;
}

// The memo of what the pass of `kind` digests of `file`.
const char* memo_stream(const Scanned_file& file, Digest_kind kind) {
  return digested_kind(file.size, kind) == Digest_kind::full ? full_memo_stream : partial_memo_stream;
}

// Whether `status` is what the scan measured of the file.
bool as_scanned(const platform::Entry_status& status, const Scanned_file& file) {
  return status.kind == platform::Entry_kind::file && status.size == file.size &&
         status.last_write == file.last_write && status.identity == file.identity;
}

// Whether the open file is still as the scan measured it.
bool still_as_scanned(platform::Input_file& input, const Scanned_file& file) {
  platform::Entry_status now;
  return input.status(now) && as_scanned(now, file);
}

// Whether the run may take a stored digest of `file`.
bool takes_memo(const Scanned_file& file, const Memo_use& memo) {
  return file.last_write_valid && memo.read && file.size >= memo.min_size;
}

// Whether the run may take or store a digest of `file`: the memo is read and
// written only on a file measured as it is opened.
bool uses_memo(const Scanned_file& file, const Memo_use& memo) {
  return file.last_write_valid && (memo.read || memo.write) && file.size >= memo.min_size;
}

// When an open file is measured: at once, or only after its content is read
// (by finish()), which tells as well whether it is the file the scan listed,
// and whether it stayed so. What was read is used only after that.
enum class Check { at_open, after_reads };

// Opens the file and takes its memo when fresh. Returns `computed` with
// `fresh` set when `result` holds the stored digest. With `after_reads`, a
// file whose memo `memo` neither takes nor stores is measured once, after
// its reads, not also before them; `unchecked` then says so.
Digest_outcome open_with_memo(platform::Input_file& input, const Scanned_file& file, const Memo_use& memo,
                              Digest_kind kind, Digest& result, bool& fresh, native_ostream& say, Check check,
                              bool& unchecked) {
  fresh = false;
  unchecked = check == Check::after_reads && !uses_memo(file, memo);
  const platform::Open_outcome opened = unchecked ? input.open_unchecked_at(*file.dir, file.name, file.identity)
                                                  : input.open_at(*file.dir, file.name, file.identity);
  switch (opened) {
    case platform::Open_outcome::opened:
      break;
    case platform::Open_outcome::changed:
      return Digest_outcome::changed;
    case platform::Open_outcome::failed: {
      const native_string reason = platform::error_text(input.last_error());
      if (kind == Digest_kind::full) {
        say << "SHA512_of_file() can't open file " << shown_name(file.path()) << " GetLastError [" << reason << "]"
            << std::endl;
      } else {
        say << "partial_SHA512_of_file() can't open file " << shown_name(file.path()) << " " << reason << std::endl;
      }
      return Digest_outcome::failed;
    }
  }
  if (unchecked) return Digest_outcome::computed;
  if (!as_scanned(input.opened_status(), file)) return Digest_outcome::changed;
  if (!takes_memo(file, memo)) return Digest_outcome::computed;
  platform::File_time stored_time;
  Digest stored_digest;
  if (NTFS_stream_get_info_if_exist(input, file.path, memo_stream(file, kind), stored_time, stored_digest, say) &&
      stored_time == file.last_write) {
    result = stored_digest;
    fresh = true;
  }
  return Digest_outcome::computed;
}

// Reads `range` into `buffer`, plus the one byte more the range expects not
// to find. False with `changed` set when the file ended early or went on.
// A read that brings the range and comes back short of that byte is the end:
// a file that grew after it shows a new size in the check after the reads.
bool read_range(platform::Input_file& input, const Digest_range& range, unsigned char* buffer, bool& changed) {
  std::size_t got = 0;
  const std::size_t wanted = range.count + (range.expect_end ? 1 : 0);
  if (!input.read_at(range.offset, buffer, wanted, got, range.count)) return false;
  work_counters().bytes_read.fetch_add(got, std::memory_order_relaxed);
  if (got != range.count) {
    changed = true;
    return false;
  }
  return true;
}

// A read that went wrong: `changed` when it found the file changed, or when
// the file, opened `unchecked`, is not the one listed (a directory or a FIFO
// in its place refuses the read); else failed, and said.
Digest_outcome read_went_wrong(platform::Input_file& input, const Scanned_file& file, Digest_kind kind, bool changed,
                               bool unchecked, native_ostream& say) {
  if (changed || (unchecked && !still_as_scanned(input, file))) return Digest_outcome::changed;
  say << (kind == Digest_kind::full ? "SHA512_of_file()" : "partial_SHA512_of_file()") << " can't read file "
      << shown_name(file.path()) << std::endl;
  return Digest_outcome::failed;
}

// Finishes a digest whose reads went well, `computed` of what they read: the
// file must still be as the scan measured it, and then its memo is stored.
Digest_outcome finish(platform::Input_file& input, const Scanned_file& file, const Memo_use& memo, Digest_kind kind,
                      const Digest& computed, Digest& result, native_ostream& say) {
  if (!still_as_scanned(input, file)) return Digest_outcome::changed;
  result = computed;
  if (memo.write && file.size >= memo.min_size && file.last_write_valid &&
      old_enough_for_memo(file.last_write, platform::current_time())) {
    NTFS_stream_save_info(input, file.path, memo_stream(file, kind), file.last_write, result, say);
  }
  return Digest_outcome::computed;
}

// The fresh full memo of a file whose fresh partial memo was just taken.
void take_full_memo(platform::Input_file& input, const Scanned_file& file, std::optional<Digest>& full) {
  // A record that cannot be read is said by the pass that needs it.
  platform::File_time stored_time;
  Digest stored_digest;
  if (NTFS_stream_get_info_if_exist(input, file.path, full_memo_stream, stored_time, stored_digest, unsaid()) &&
      stored_time == file.last_write) {
    full = stored_digest;
  }
}

// Opens the file and takes its memo when fresh (and the full one with a
// fresh partial one, when `full` is given: a file the partial pass reads
// whole has no partial memo, its full digest being the pass's).
Digest_outcome open_with_memos(platform::Input_file& input, const Scanned_file& file, const Memo_use& memo,
                               Digest_kind kind, Digest& result, bool& fresh, native_ostream& say,
                               std::optional<Digest>* full, Check check, bool& unchecked) {
  const Digest_outcome opened = open_with_memo(input, file, memo, kind, result, fresh, say, check, unchecked);
  if (opened == Digest_outcome::computed && fresh && full != nullptr &&
      digested_kind(file.size, kind) == Digest_kind::partial) {
    take_full_memo(input, file, *full);
  }
  return opened;
}

}  // namespace

Digest_kind digested_kind(std::uint64_t size, Digest_kind kind) {
  return size <= read_whole_up_to ? Digest_kind::full : kind;
}

std::size_t digest_range_count(std::uint64_t size, Digest_kind kind, std::size_t read_size) {
  kind = digested_kind(size, kind);
  if (kind == Digest_kind::partial) return 2;
  return size == 0 ? 1 : static_cast<std::size_t>((size + read_size - 1) / read_size);
}

Digest_range digest_range(std::uint64_t size, Digest_kind kind, std::size_t index, std::size_t read_size) {
  kind = digested_kind(size, kind);
  const bool last = index + 1 == digest_range_count(size, kind, read_size);
  if (kind == Digest_kind::partial) {
    return Digest_range{index == 0 ? 0 : size - partial_digest_part, partial_digest_part, last};
  }
  const std::uint64_t offset = index * std::uint64_t{read_size};
  return Digest_range{offset, static_cast<std::size_t>(std::min<std::uint64_t>(read_size, size - offset)), last};
}

std::size_t digest_buffer_size(Digest_kind kind, std::size_t read_size) {
  return (kind == Digest_kind::full ? read_size : read_whole_up_to) + 1;
}

Digest_outcome digest_of_file(const Scanned_file& file, Digest_kind kind, const Memo_use& memo, File_progress& progress,
                              Digest& result, native_ostream& say, std::optional<Digest>* full) {
  platform::Input_file input;
  bool fresh = false;
  bool unchecked = false;
  const Digest_outcome opened =
      open_with_memos(input, file, memo, kind, result, fresh, say, full, Check::after_reads, unchecked);
  if (opened != Digest_outcome::computed || fresh) return opened;

  platform::Sha512 context;
  // Not zero-filled: every byte digested is a byte read.
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[digest_buffer_size(kind)]);
  for (std::size_t i = 0; i < digest_range_count(file.size, kind); ++i) {
    const Digest_range range = digest_range(file.size, kind, i);
    bool changed = false;
    if (!read_range(input, range, buffer.get(), changed)) {
      return read_went_wrong(input, file, kind, changed, unchecked, say);
    }
    progress.read(range.count);
    context.add(buffer.get(), range.count);
  }
  return finish(input, file, memo, kind, finish_digest(context), result, say);
}

Digest_outcome digest_from_memo(const Scanned_file& file, Digest_kind kind, const Memo_use& memo, Digest& result,
                                bool& fresh, std::optional<std::uint64_t>& position, native_ostream& say,
                                std::optional<Digest>* full) {
  platform::Input_file input;
  bool unchecked = false;
  const Digest_outcome opened =
      open_with_memos(input, file, memo, kind, result, fresh, say, full, Check::at_open, unchecked);
  if (opened == Digest_outcome::computed && !fresh) position = input.disk_position();
  return opened;
}

Digest_outcome Content_digest::open(const Scanned_file& file, Digest_kind kind, native_ostream& say) {
  file_ = &file;
  kind_ = kind;
  Digest unused;
  bool fresh = false;
  // Measured at once: finish() may store its memo, which this open is not
  // told of.
  return open_with_memo(input_, file, Memo_use{false, false, 0}, kind, unused, fresh, say, Check::at_open, unchecked_);
}

Digest_outcome Content_digest::open_taking_memo(const Scanned_file& file, Digest_kind kind, const Memo_use& memo,
                                                Digest& result, bool& fresh, native_ostream& say,
                                                std::optional<Digest>* full) {
  file_ = &file;
  kind_ = kind;
  return open_with_memos(input_, file, memo, kind, result, fresh, say, full, Check::after_reads, unchecked_);
}

Digest_outcome Content_digest::read(const Digest_range& range, unsigned char* buffer, native_ostream& say) {
  bool changed = false;
  if (read_range(input_, range, buffer, changed)) return Digest_outcome::computed;
  return read_went_wrong(input_, *file_, kind_, changed, unchecked_, say);
}

Digest_outcome Content_digest::finish(platform::Sha512& context, const Memo_use& memo, Digest& result,
                                      native_ostream& say) {
  return finish(finish_digest(context), memo, result, say);
}

Digest_outcome Content_digest::finish(const Digest& computed, const Memo_use& memo, Digest& result,
                                      native_ostream& say) {
  return ::finish(input_, *file_, memo, kind_, computed, result, say);
}
