/*
 * Turns a last-write time and a digest into one line of text and back, and passes that line to and
 * from the platform layer. Loading cuts the stored text at the first NUL, parses it and says so
 * when it cannot be read; saving formats a record and reports what the platform says went wrong.
 * Both leave a file alone when its memo is not trusted, and both count their successes in the
 * shared work counters. Whether a loaded time still matches the file is left to the caller.
 */
#include "memo.h"

#include <limits>

#include "diagnostics.h"
#include "name_set.h"
#include "run_facts.h"

namespace {

// One 64-bit number, so that times compare and subtract as plain integers: high 1 and low 0 give
// 4294967296.
std::uint64_t ticks_of(platform::File_time time) { return (static_cast<std::uint64_t>(time.high) << 32) | time.low; }

}  // namespace

bool old_enough_for_memo(platform::File_time written, platform::File_time now) {
  constexpr std::uint64_t two_seconds = 20000000;
  // The first test keeps the unsigned subtraction from wrapping, which would turn a tiny `now`
  // into a huge limit that accepts nearly anything. The bound is inclusive: with `now` at 50000000
  // ticks, a file written at 30000000 passes and one at 30000001 does not.
  return ticks_of(now) >= two_seconds && ticks_of(written) <= ticks_of(now) - two_seconds;
}

std::string format_memo_record(platform::File_time time, const Digest& digest) {
  return std::to_string(time.low) + " " + std::to_string(time.high) + " " + digest_text(digest);
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void skip_spaces(std::string_view text, std::size_t& at) {
  while (at < text.size() && is_space(text[at])) ++at;
}

// On success `at` is left just past the last digit, ready for the next field; on failure `number`
// is untouched.
bool parse_number(std::string_view text, std::size_t& at, std::uint32_t& number) {
  skip_spaces(text, at);
  std::uint64_t value = 0;
  const std::size_t start = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
    // Tested after every digit, so `value` never passes 42949672959 and cannot overflow its 64
    // bits, however long the run of digits.
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
    ++at;
  }
  // A number must have a digit and end at a space or the end of the text, so "-1" and "12x" both
  // fail.
  if (at == start || (at < text.size() && !is_space(text[at]))) return false;
  number = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

// `time` is filled in as its halves are read and may have changed even when this returns false;
// `digest` is set only on success.
bool parse_memo_record(std::string_view text, platform::File_time& time, Digest& digest, std::string& failure) {
  std::size_t at = 0;
  if (!parse_number(text, at, time.low)) {
    failure = "the low half of the time is not an unsigned 32-bit number";
    return false;
  }
  if (!parse_number(text, at, time.high)) {
    failure = "the high half of the time is not an unsigned 32-bit number";
    return false;
  }
  skip_spaces(text, at);
  const std::size_t start = at;
  while (at < text.size() && !is_space(text[at])) ++at;
  // A cut-short or damaged digest would make different files look equal.
  Digest parsed;
  if (!parse_digest_text(text.substr(start, at - start), parsed)) {
    failure = "the digest is not 128 lowercase hexadecimal characters";
    return false;
  }
  digest = parsed;
  return true;
}

bool NTFS_stream_get_info_if_exist(const platform::Input_file& file, const Name_for_messages& file_name,
                                   const char* stream_name, platform::File_time& time, Digest& digest,
                                   native_ostream& say) {
  std::string record;
  if (!file.memo_trusted() || !platform::read_memo(file, stream_name, record)) return false;
  // Without a NUL, find() gives npos and substr() keeps the whole record. The view points into
  // `record`, which has to outlive it.
  const std::string_view text = std::string_view(record).substr(0, record.find('\0'));
  std::string failure;
  if (parse_memo_record(text, time, digest, failure)) {
    work_counters().memo_records_read.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  say << "NTFS_stream_get_info_if_exist sname=" << shown_name(platform::memo_stream_path(file_name(), stream_name))
      << " buf=[" << shown_name(widen(std::string(text))) << "]" << std::endl;
  say << "Exception while reading: " << failure.c_str() << std::endl;
  return false;
}

void NTFS_stream_save_info(const platform::Input_file& file, const Name_for_messages& file_name,
                           const char* stream_name, platform::File_time time, const Digest& digest,
                           native_ostream& say) {
  if (!file.memo_trusted()) return;
  // A lambda, so that the path is built only for the messages that show it.
  const auto path = [&] { return shown_name(platform::memo_stream_path(file_name(), stream_name)); };
  switch (platform::write_memo(file, stream_name, format_memo_record(time, digest))) {
    case platform::Memo_save::stored:
      work_counters().memo_records_written.fetch_add(1, std::memory_order_relaxed);
      break;
    case platform::Memo_save::refused:
      break;
    case platform::Memo_save::time_query_failed:
      say << "NTFS_stream_save_info(): GetFileTime failed for stream " << path() << std::endl;
      break;
    case platform::Memo_save::write_failed:
      say << "NTFS_stream_save_info() can't write to file/NTFS stream " << path() << std::endl;
      break;
    case platform::Memo_save::reopen_failed:
      say << "NTFS_stream_save_info() can't open file/NTFS stream " << path() << std::endl;
      break;
    case platform::Memo_save::time_restore_failed:
      say << "NTFS_stream_save_info(): SetFileTime failed" << std::endl;
      break;
  }
}
