// The operating-system layer: everything twinseek asks of the system goes
// through these few functions and classes. posix.cpp and win32.cpp implement
// them; nothing outside src/platform includes an OS header.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/native.h"

namespace platform {

// An error code as the system reports it: errno on POSIX, GetLastError() on
// Windows.
using os_error = std::uint32_t;

// A last-write time as a FILETIME: 100-ns ticks since 1601-01-01 UTC, split in
// halves, so that the memo record reads the same on every platform.
struct File_time {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  bool operator==(const File_time&) const = default;
};

// Console and process set-up done once at start: the console's text mode on
// Windows, the limit of open descriptors on POSIX (one directory listing stays
// open per level of a deep tree).
void prepare_process();

// Formats like vsnprintf into `text`; false when the format cannot be applied.
bool format_text(native_string& text, const native_char* format, va_list args);

// The system's message text for an error code, as the system gives it.
native_string error_text(os_error code);

// The process's current directory; empty when the system cannot tell it.
native_string current_dir();
bool change_dir(const native_string& path, os_error& error);
bool is_absolute_path(const native_string& path);

// How a scan treats one entry of a directory listing.
enum class Entry_kind {
  file,
  directory,
  // Links, reparse points, mount points of other file systems, FIFOs, sockets
  // and devices: never entered, never measured.
  skipped,
};

// Lists the current directory and calls `on_entry` for each entry, before the
// next one is read (the callback may change the current directory). Returns
// false, having called nothing, when the listing cannot be opened.
bool list_current_dir(const std::function<void(const native_string& name, Entry_kind kind)>& on_entry);
// The listing call that list_current_dir's failure message names.
extern const native_char* const list_open_call;
// The seek call that the partial digest's failure message names.
extern const native_char* const seek_call;

// A file opened for reading by a name relative to the current directory,
// closed when the object goes.
class Input_file {
 public:
  Input_file() = default;
  ~Input_file();
  Input_file(const Input_file&) = delete;
  Input_file& operator=(const Input_file&) = delete;

  bool open(const native_string& name);
  bool size(std::uint64_t& size);
  bool last_write_time(File_time& time);
  // Reads until `count` bytes are in or the file ends; `got` < `count` only at
  // the end of the file.
  bool read(void* buffer, std::size_t count, std::size_t& got);
  // Moves the read position to `distance` bytes before the end.
  bool seek_before_end(std::uint64_t distance);
  os_error last_error() const { return error_; }
  std::intptr_t handle() const { return handle_; }

 private:
  std::intptr_t handle_ = -1;
  os_error error_ = 0;
  // What one status query at open learnt: size and last-write time.
  bool status_known_ = false;
  std::uint64_t size_ = 0;
  File_time last_write_ = {};
};

// A file created (or truncated) for writing, closed when the object goes.
class Output_file {
 public:
  Output_file() = default;
  ~Output_file();
  Output_file(const Output_file&) = delete;
  Output_file& operator=(const Output_file&) = delete;

  bool create(const native_string& name);
  bool write(const char* bytes, std::size_t count);
  bool close();
  os_error last_error() const { return error_; }

 private:
  std::intptr_t handle_ = -1;
  os_error error_ = 0;
};

// The digest memo kept with each file: an alternate data stream on Windows, an
// extended attribute on POSIX. `stream_name` is "TWS_PART_SHA512" or
// "TWS_FULL_SHA512"; `file` is the open file `file_name` names.
native_string memo_stream_path(const native_string& file_name, const char* stream_name);
// Reads at most 1,024 bytes of the memo; false when there is none or it cannot
// be read.
bool read_memo(const Input_file& file, const native_string& file_name, const char* stream_name, std::string& record);

enum class Memo_save {
  stored,
  refused,  // the file system or the file takes no memo: nothing to say
  time_query_failed,
  write_failed,
  reopen_failed,
  time_restore_failed,
};
// Replaces the memo with `record`, leaving the file's last-write time as it was.
Memo_save write_memo(const Input_file& file, const native_string& file_name, const char* stream_name,
                     const std::string& record);

}  // namespace platform
