#include "file_digests.h"

#include <memory>

#include "diagnostics.h"
#include "digest_text.h"
#include "memo.h"

bool get_file_size(const native_string& file_name, std::uint64_t& size) {
  platform::Input_file file;
  if (!file.open(file_name)) return false;
  std::uint64_t length = 0;
  if (!file.size(length)) {
    const platform::os_error error = file.last_error();
    err() << "get_file_size(): lo=INVALID_FILE_SIZE, last_err=0x" << hex_text(error) << " "
          << platform::error_text(error) << std::endl;
    return false;
  }
  size = length;
  return true;
}

namespace {

enum class Digest_kind { partial, full };

const char* function_name(Digest_kind kind) {
  return kind == Digest_kind::full ? "SHA512_of_file" : "partial_SHA512_of_file";
}

const char* memo_stream(Digest_kind kind) { return kind == Digest_kind::full ? full_memo_stream : partial_memo_stream; }

// Opens the file and takes its memo when fresh. Returns false when the file
// cannot be opened or its time read (both reported); `fresh` tells whether
// `result` now holds the stored digest.
bool open_with_memo(platform::Input_file& file, const native_string& file_name, Digest_kind kind,
                    platform::File_time& time, std::string& result, bool& fresh) {
  const char* const function = function_name(kind);
  fresh = false;
  if (!file.open(file_name)) {
    const native_string reason = platform::error_text(file.last_error());
    if (kind == Digest_kind::full) {
      err() << function << "() can't open file " << file_name << " GetLastError [" << reason << "]" << std::endl;
    } else {
      err() << function << "() can't open file " << file_name << " " << reason << std::endl;
    }
    return false;
  }
  if (!file.last_write_time(time)) {
    out() << function << "() can't get file times of file " << file_name << std::endl;
    return false;
  }
  platform::File_time stored_time;
  std::string stored_digest;
  if (NTFS_stream_get_info_if_exist(file, file_name, memo_stream(kind), stored_time, stored_digest) &&
      stored_time == time) {
    result = std::move(stored_digest);
    fresh = true;
  }
  return true;
}

}  // namespace

bool SHA512_of_file(const native_string& file_name, std::string& result) {
  platform::Input_file file;
  platform::File_time time;
  bool fresh = false;
  if (!open_with_memo(file, file_name, Digest_kind::full, time, result, fresh)) return false;
  if (fresh) return true;

  platform::Sha512 context;
  // Not zero-filled: every byte digested is a byte read.
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[full_digest_read_size]);
  for (;;) {
    std::size_t got = 0;
    if (!file.read(buffer.get(), full_digest_read_size, got)) {
      err() << "SHA512_of_file() can't read file " << file_name << std::endl;
      return false;
    }
    context.add(buffer.get(), got);
    if (got != full_digest_read_size) break;
  }
  result = SHA512_finish_to_hex(context);
  NTFS_stream_save_info(file, file_name, full_memo_stream, time, result);
  return true;
}

bool partial_SHA512_of_file(const native_string& file_name, std::string& result) {
  constexpr std::size_t part = 512;
  platform::Input_file file;
  platform::File_time time;
  bool fresh = false;
  if (!open_with_memo(file, file_name, Digest_kind::partial, time, result, fresh)) {
    return false;
  }
  if (fresh) return true;

  std::uint64_t size = 0;
  if (!file.size(size)) {
    out() << "partial_SHA512_of_file(): get_file_size(" << file_name << ") failed" << std::endl;
    return false;
  }
  platform::Sha512 context;
  unsigned char buffer[part];
  std::size_t got = 0;
  bool read = file.read(buffer, part, got);
  if (read) context.add(buffer, got);
  if (read && size > part) {
    if (!file.seek_before_end(part)) {
      err() << "partial_SHA512_of_file() " << platform::seek_call << " failed for " << file_name << " ("
            << platform::error_text(file.last_error()) << ")" << std::endl;
      return false;
    }
    read = file.read(buffer, part, got);
    if (read) context.add(buffer, got);
  }
  if (!read) {
    out() << "partial_SHA512_of_file() can't read file " << file_name << std::endl;
    return false;
  }
  result = SHA512_finish_to_hex(context);
  NTFS_stream_save_info(file, file_name, partial_memo_stream, time, result);
  return true;
}
