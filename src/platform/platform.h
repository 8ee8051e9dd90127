// The operating-system layer: everything twinseek asks of the system goes
// through these few functions and classes. posix.cpp and win32.cpp implement
// them; nothing outside src/platform includes an OS header.
//
// The scanned trees are never reached through the working directory or a
// path: every directory and file is opened relative to a directory handle the
// program holds, never through a link, and checked against the identity the
// scan recorded. Every call here may be made from several threads at once.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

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

// Which file or directory an entry is, whatever name reaches it: the device
// and inode on POSIX (with the mount it was reached through and its birth
// time, where the system tells them: an inode number freed by a deletion is
// soon given to a new file); the volume serial number and file ID on Windows.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  // 0 where the system does not tell it.
  std::uint64_t mount = 0;
  std::uint64_t birth = 0;
  bool operator==(const Identity&) const = default;
  // The same object on disk, through whichever mount.
  bool same_object(const Identity& other) const { return device == other.device && index == other.index; }
};

// How a scan treats one entry of a directory listing.
enum class Entry_kind {
  file,
  directory,
  // Links, reparse points, mount points, FIFOs, sockets and devices, and
  // entries that could not be measured: never entered, never read.
  skipped,
};

// What the system says of one file or directory.
struct Entry_status {
  Entry_kind kind = Entry_kind::skipped;
  // A file's length in bytes.
  std::uint64_t size = 0;
  File_time last_write;
  // False when the last-write time lies outside what a FILETIME can hold
  // (before 1601 or after 30828-09-14): such a file takes no memo.
  bool last_write_valid = false;
  Identity identity;
  // Why a skipped entry could not be measured; 0 when it was.
  os_error error = 0;
};

// Console and process set-up done once at start: the console's text mode on
// Windows, the limit of open descriptors and one heap for all threads on
// POSIX.
void prepare_process();

// Formats like vsnprintf into `text`; false when the format cannot be applied.
bool format_text(native_string& text, const native_char* format, va_list args);

// The system's message text for an error code, without a trailing line break.
native_string error_text(os_error code);

// The process's working directory as an absolute path; empty, with `error`
// set, when the system cannot tell it (the directory was deleted).
native_string current_dir(os_error& error);
bool is_absolute_path(const native_string& path);
// The identity of whatever `path` names, links followed; false when nothing
// can be reached there.
bool identity_at_path(const native_string& path, Identity& identity);

// The call whose failure the scan reports for a directory it cannot list, and
// the one for an entry it cannot measure.
extern const native_char* const list_open_call;
extern const native_char* const measure_call;

// How an open of an entry the scan recorded went.
enum class Open_outcome {
  opened,
  // The system refused (error set): vanished, access denied.
  failed,
  // Something else stands under the name now: another kind, or another
  // identity than the scan recorded.
  changed,
};

// A directory held open, closed when the object goes.
class Dir {
 public:
  Dir() = default;
  ~Dir();
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  // The handle moves; `other` is left closed.
  Dir(Dir&& other) noexcept
      : handle_(std::exchange(other.handle_, -1)), identity_(other.identity_), unread_(other.unread_) {}
  // Closes what this held, then takes `other`'s handle.
  Dir& operator=(Dir&& other) noexcept {
    Dir held(std::move(*this));
    handle_ = std::exchange(other.handle_, -1);
    identity_ = other.identity_;
    unread_ = other.unread_;
    return *this;
  }

  bool is_open() const { return handle_ != -1; }
  const Identity& identity() const { return identity_; }
  std::intptr_t handle() const { return handle_; }
  // Takes ownership of an open handle (for the implementations' use).
  void adopt(std::intptr_t handle, const Identity& identity);
  // Whether the handle was opened here and nothing has listed it since, so
  // that a listing starts at the beginning without a seek there (for the
  // implementations' use).
  bool unread() const { return unread_; }
  void set_unread(bool unread) const { unread_ = unread; }

 private:
  std::intptr_t handle_ = -1;
  Identity identity_;
  // A handle is listed by one thread at a time.
  mutable bool unread_ = false;
};

// A second handle to the directory `from` holds, in `to`; false when the
// system refuses.
bool duplicate_dir(const Dir& from, Dir& to);
// Whether an open Input_file reaches its memo through the directory it was
// opened in, which must then stay open as long as the file does (a Windows
// stream is opened by name relative to it); elsewhere the directory may
// close once the file is open.
bool file_memo_needs_its_dir();
// Whether the disk that holds `dir` says that a seek costs time (a spinning
// disk); false when it says otherwise or cannot tell.
bool on_rotational_disk(const Dir& dir);

// Opens a directory by the path the user named, links in it followed.
Open_outcome open_named_dir(const native_string& path, Dir& dir, os_error& error);
// Opens directory entry `name` of `parent` without following a link or
// entering a mount over it; changed unless it is a directory with identity
// `expected`.
Open_outcome open_dir_at(const Dir& parent, const native_string& name, const Identity& expected, Dir& dir,
                         os_error& error);
// Calls `on_entry` for every entry of `dir` but "." and "..", each measured
// without following a link; false with `error` when nothing can be listed.
// The name lasts as long as the call.
bool list_dir(const Dir& dir, const std::function<void(native_string_view name, const Entry_status& status)>& on_entry,
              os_error& error);

// A regular file opened for reading, closed when the object goes. Its parent
// directory must stay open while it is.
class Input_file {
 public:
  Input_file() = default;
  ~Input_file();
  Input_file(const Input_file&) = delete;
  Input_file& operator=(const Input_file&) = delete;

  // Opens entry `name` of `parent` without following a link, entering a
  // mount over it or blocking on a FIFO or device; changed unless it is a
  // regular file with identity `expected`.
  Open_outcome open_at(const Dir& parent, const native_string& name, const Identity& expected);
  // The same, where the system allows without the check: for a file whose
  // content is read and then measured with status(), which alone tells
  // whether it was the file with identity `expected`. Until then nothing read
  // may be trusted; where the check was left out, memo_trusted() is false.
  Open_outcome open_unchecked_at(const Dir& parent, const native_string& name, const Identity& expected);
  // The open file's size, last-write time and identity as the open found them.
  const Entry_status& opened_status() const { return opened_status_; }
  // Whether this run may read and write the open file's memo, as the open
  // found the file: on POSIX as root always (its memo lies where only root
  // may write), as anyone else only for a file the user owns that no other
  // user may write; on Windows always, where anyone who may write a file may
  // write its streams.
  bool memo_trusted() const { return memo_trusted_; }
  // The same as they are now.
  bool status(Entry_status& status);
  // Reads up to `count` bytes from `offset` on; `got` < `count` only at the
  // end of the file, or where a read came back short with `enough` bytes in:
  // that is taken as the end, with no read after it to find nothing.
  bool read_at(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got, std::size_t enough);
  os_error last_error() const { return error_; }
  // Where the file's first bytes lie on its disk, in the disk's own units,
  // for reading files in disk order; nullopt when the system cannot tell.
  std::optional<std::uint64_t> disk_position() const;
  std::intptr_t handle() const { return handle_; }
  std::intptr_t parent_handle() const { return parent_; }
  // The name it was opened by, where its memo is reached by that name
  // (file_memo_needs_its_dir); empty elsewhere, where nothing needs it.
  const native_string& name() const { return name_; }

 private:
  std::intptr_t handle_ = -1;
  std::intptr_t parent_ = -1;
  native_string name_;
  Entry_status opened_status_;
  bool memo_trusted_ = true;
  os_error error_ = 0;
};

// Reads 4,096 bytes at `offset` (a multiple of 4,096) of the open file past
// the system's cache and says how many seconds that took; nullopt when the
// file system does not read so (tmpfs, some network file systems, Wine).
std::optional<double> time_uncached_read(const Input_file& file, std::uint64_t offset);

// Where a report goes. Usually a file that takes the place of `name` only
// once it is complete: written to a new file in `name`'s directory (unnamed
// where the file system allows, else a short temporary name created
// exclusively, never through a link), and renamed over `name` by commit(), so
// a failure or a signal that ends the process leaves whatever was at `name`
// as it was. A link at `name` is replaced, never written through; a replaced
// report keeps the old one's permission bits (and, for root, its owner).
// A standard stream, a descriptor named as /dev/fd/N, a terminal, a device or
// a FIFO at `name` is written to directly instead.
class Report_file {
 public:
  Report_file() = default;
  ~Report_file();
  Report_file(const Report_file&) = delete;
  Report_file& operator=(const Report_file&) = delete;

  // Refuses, before anything is written, a target that takes no report: a
  // directory, a block device, a socket, another user's FIFO, a FIFO nobody
  // reads, a report that is read-only (for root too), immutable or
  // append-only.
  bool create(const native_string& name);
  // Writes to the process's standard output.
  bool create_on_standard_output();
  bool write(const char* bytes, std::size_t count);
  bool commit();
  os_error last_error() const { return error_; }
  // Which file is being written, so that a scan of its directory can leave
  // it out; false when the system cannot tell.
  bool identity(Identity& identity) const;
  // The descriptor (handle) written to.
  std::intptr_t handle() const { return handle_; }

 private:
  // Opens the new file that is to replace the target.
  bool replace();
  bool write_directly(std::intptr_t handle, bool owned);
  void close_handle();

  std::intptr_t handle_ = -1;
  bool owns_handle_ = false;
  bool replaces_ = false;
  // The target's directory, held open, and the target's name within it.
  std::intptr_t directory_ = -1;
  native_string base_name_;
  // Empty while the file being written has no name.
  native_string temporary_name_;
  // The temporary name's entry among those a signal removes.
  void* watched_ = nullptr;
  os_error error_ = 0;
  // On POSIX, the bytes written so far to a file that replaces its target,
  // and how many of them were sent on to the disk before the commit syncs.
  std::uint64_t written_ = 0;
  std::uint64_t sent_ = 0;
};

// Whether `name` stands for this process's standard output (as /dev/stdout
// does), so that console lines must go elsewhere.
bool names_standard_output(const native_string& name);

// The digest memo kept with each file: an alternate data stream on Windows, an
// extended attribute on POSIX. `stream_name` is "TWS_PART_SHA512" or
// "TWS_FULL_SHA512".
//
// The memo's name as failure messages show it, for file `file_name`.
native_string memo_stream_path(const native_string& file_name, const char* stream_name);
// Reads at most 1,024 bytes of the open file's memo; false when there is none
// or it cannot be read.
bool read_memo(const Input_file& file, const char* stream_name, std::string& record);

enum class Memo_save {
  stored,
  refused,  // the file system or the file takes no memo: nothing to say
  time_query_failed,
  write_failed,
  reopen_failed,
  time_restore_failed,
};
// Replaces the open file's memo with `record`, leaving its last-write time as
// it was.
Memo_save write_memo(const Input_file& file, const char* stream_name, const std::string& record);

// The processors this process may run on (its affinity, not the machine's
// count); at least one.
unsigned processor_count();

// The descriptors (handles) this process may hold open at once.
std::uint64_t descriptor_limit();
// Gives the calling thread a table of open descriptors of its own, holding
// only the standard streams (0 to 2) of the one it shared, so that its opens
// and closes contend for no lock with other threads', and what it leaves open
// is closed when it ends. Only for a thread that hands no descriptor to
// another and takes none; false, the table still shared, where the system
// has no such table or refuses one.
bool own_descriptor_table();
// Closes every descriptor but the standard streams in the calling thread's
// table, which own_descriptor_table() gave it.
void close_own_descriptors();

// The system clock's time now.
File_time current_time();

// Removes the open file's records of memo `stream_name`, leaving its
// last-write time as it was: this run's record and, as root on POSIX, the one
// runs by other users keep too; adds the records removed to `removed`. False,
// with `error`, when one that is there could not be removed.
bool remove_memo(const Input_file& file, const char* stream_name, unsigned& removed, os_error& error);

// Converts a time in seconds and nanoseconds since 1970 into a FILETIME; false
// when the time lies outside what a FILETIME can hold.
bool file_time_from_unix(std::int64_t seconds, std::uint32_t nanoseconds, File_time& time);

}  // namespace platform
