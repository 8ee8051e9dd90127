#include "file_digests.h"

#include <memory>
#include <streambuf>

#include "digest_text.h"
#include "memo.h"
#include "name_set.h"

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

const char* memo_stream(Digest_kind kind) { return kind == Digest_kind::full ? full_memo_stream : partial_memo_stream; }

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

// Opens the file and takes its memo when fresh. Returns `computed` with
// `fresh` set when `result` holds the stored digest.
Digest_outcome open_with_memo(platform::Input_file& input, const Scanned_file& file, const Memo_use& memo,
                              Digest_kind kind, std::string& result, bool& fresh, native_ostream& say) {
  fresh = false;
  switch (input.open_at(file.dir, file.name, file.identity)) {
    case platform::Open_outcome::opened:
      break;
    case platform::Open_outcome::changed:
      return Digest_outcome::changed;
    case platform::Open_outcome::failed: {
      const native_string reason = platform::error_text(input.last_error());
      if (kind == Digest_kind::full) {
        say << "SHA512_of_file() can't open file " << shown_name(file.path) << " GetLastError [" << reason << "]"
            << std::endl;
      } else {
        say << "partial_SHA512_of_file() can't open file " << shown_name(file.path) << " " << reason << std::endl;
      }
      return Digest_outcome::failed;
    }
  }
  if (!as_scanned(input.opened_status(), file)) return Digest_outcome::changed;
  if (!file.last_write_valid || !memo.read || file.size < memo.min_size) return Digest_outcome::computed;
  platform::File_time stored_time;
  std::string stored_digest;
  if (NTFS_stream_get_info_if_exist(input, file.path, memo_stream(kind), stored_time, stored_digest, say) &&
      stored_time == file.last_write) {
    result = std::move(stored_digest);
    fresh = true;
  }
  return Digest_outcome::computed;
}

// Reads `count` bytes at `offset` into the digest, plus one byte more where
// `expect_end` says the file must end there. False with `changed` set when
// the file ended early or went on.
bool add_range(platform::Input_file& input, platform::Sha512& context, unsigned char* buffer, std::uint64_t offset,
               std::size_t count, bool expect_end, bool& changed) {
  std::size_t got = 0;
  const std::size_t wanted = count + (expect_end ? 1 : 0);
  if (!input.read_at(offset, buffer, wanted, got)) return false;
  if (got != count) {
    changed = true;
    return false;
  }
  context.add(buffer, got);
  return true;
}

// Finishes a digest whose reads went well: the file must still be as the
// scan measured it, and then its memo is stored.
Digest_outcome finish(platform::Input_file& input, const Scanned_file& file, const Memo_use& memo, Digest_kind kind,
                      platform::Sha512& context, std::string& result, native_ostream& say) {
  if (!still_as_scanned(input, file)) return Digest_outcome::changed;
  result = SHA512_finish_to_hex(context);
  if (memo.write && file.size >= memo.min_size && file.last_write_valid &&
      old_enough_for_memo(file.last_write, platform::current_time())) {
    NTFS_stream_save_info(input, file.path, memo_stream(kind), file.last_write, result, say);
  }
  return Digest_outcome::computed;
}

}  // namespace

Digest_outcome SHA512_of_file(const Scanned_file& file, const Memo_use& memo, std::string& result,
                              native_ostream& say) {
  platform::Input_file input;
  bool fresh = false;
  const Digest_outcome opened = open_with_memo(input, file, memo, Digest_kind::full, result, fresh, say);
  if (opened != Digest_outcome::computed || fresh) return opened;

  platform::Sha512 context;
  // Not zero-filled: every byte digested is a byte read.
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[full_digest_read_size + 1]);
  bool changed = false;
  for (std::uint64_t offset = 0;;) {
    const std::uint64_t left = file.size - offset;
    const bool last = left <= full_digest_read_size;
    const auto count = static_cast<std::size_t>(last ? left : full_digest_read_size);
    if (!add_range(input, context, buffer.get(), offset, count, last, changed)) {
      if (changed) return Digest_outcome::changed;
      say << "SHA512_of_file() can't read file " << shown_name(file.path) << std::endl;
      return Digest_outcome::failed;
    }
    offset += count;
    if (last) break;
  }
  return finish(input, file, memo, Digest_kind::full, context, result, say);
}

Digest_outcome partial_SHA512_of_file(const Scanned_file& file, const Memo_use& memo, std::string& result,
                                      native_ostream& say, std::string* full) {
  constexpr std::size_t part = 512;
  platform::Input_file input;
  bool fresh = false;
  const Digest_outcome opened = open_with_memo(input, file, memo, Digest_kind::partial, result, fresh, say);
  if (opened == Digest_outcome::computed && fresh && full != nullptr) {
    // A record that cannot be read is said by the pass that needs it.
    platform::File_time stored_time;
    std::string stored_digest;
    if (NTFS_stream_get_info_if_exist(input, file.path, full_memo_stream, stored_time, stored_digest, unsaid()) &&
        stored_time == file.last_write) {
      *full = std::move(stored_digest);
    }
  }
  if (opened != Digest_outcome::computed || fresh) return opened;

  platform::Sha512 context;
  unsigned char buffer[part + 1];
  bool changed = false;
  const bool read = file.size <= part
                        ? add_range(input, context, buffer, 0, static_cast<std::size_t>(file.size), true, changed)
                        : add_range(input, context, buffer, 0, part, false, changed) &&
                              add_range(input, context, buffer, file.size - part, part, true, changed);
  if (!read) {
    if (changed) return Digest_outcome::changed;
    say << "partial_SHA512_of_file() can't read file " << shown_name(file.path) << std::endl;
    return Digest_outcome::failed;
  }
  return finish(input, file, memo, Digest_kind::partial, context, result, say);
}
