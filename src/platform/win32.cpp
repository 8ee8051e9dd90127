// The operating-system layer on Windows: directory handles, files opened by
// NtCreateFile relative to them, listings read through the handle, and the
// digest memo in NTFS alternate data streams.
//
// Win32 opens files only by path, and a path is looked up anew each time,
// through whatever links stand in it then. So every entry of a scanned tree is
// opened with NtCreateFile relative to the handle of its directory
// (OBJECT_ATTRIBUTES.RootDirectory) with FILE_OPEN_REPARSE_POINT: the name is
// looked up in that one directory only, and a reparse point (symbolic link,
// junction, mount point) under it is opened as itself, never followed. What
// was opened is then checked against the identity the scan recorded.
#include <windows.h>
//
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <winternl.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "platform/terminal.h"

namespace platform {

const native_char* const list_open_call = L"FindFirstFile()";
const native_char* const measure_call = L"GetFileInformationByHandle()";

namespace {
BOOL WINAPI remove_pending_on_interrupt(DWORD);
}  // namespace

void prepare_process() {
  _setmode(_fileno(stdout), _O_U16TEXT);
  _setmode(_fileno(stderr), _O_U16TEXT);
  // A console interrupt or close first removes what the run leaves half done
  // and blanks the status line.
  SetConsoleCtrlHandler(remove_pending_on_interrupt, TRUE);
}

bool format_text(native_string& text, const native_char* format, va_list args) {
  va_list counting;
  va_copy(counting, args);
  const int needed = _vscwprintf(format, counting);
  va_end(counting);
  if (needed < 0) return false;
  std::wstring buffer(static_cast<std::size_t>(needed) + 1, L'\0');
  if (_vsnwprintf_s(buffer.data(), buffer.size(), static_cast<std::size_t>(needed), format, args) == -1) return false;
  buffer.resize(static_cast<std::size_t>(needed));
  text = std::move(buffer);
  return true;
}

native_string error_text(os_error code) {
  wchar_t* message = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (length == 0 || message == nullptr) {
    // No text for this code: show the code itself, in hexadecimal.
    wchar_t fallback[32];
    std::swprintf(fallback, 32, L"error 0x%lx", static_cast<unsigned long>(code));
    return fallback;
  }
  native_string text(message, length);
  LocalFree(message);
  // The system's text ends in CR LF (sometimes after a space); callers put
  // the text inside their own line.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return text;
}

namespace {

// Closes a kernel32 handle when it goes.
class Scoped_handle {
 public:
  Scoped_handle() = default;
  explicit Scoped_handle(HANDLE handle) : handle_(handle) {}
  ~Scoped_handle() { reset(INVALID_HANDLE_VALUE); }
  Scoped_handle(const Scoped_handle&) = delete;
  Scoped_handle& operator=(const Scoped_handle&) = delete;

  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Gives the handle up to the caller, who closes it from then on.
  HANDLE release() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }
  void reset(HANDLE handle) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t handle_value(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// Others may read, write, rename and delete what the scan holds open: the
// scan never stands in anyone's way.
constexpr ULONG share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What a directory handle must allow: listing, waiting on synchronous I/O,
// and GetFileInformationByHandle.
constexpr ACCESS_MASK dir_access = FILE_LIST_DIRECTORY | SYNCHRONIZE | FILE_READ_ATTRIBUTES;

// The NT statuses of an open that found the other kind of object under the
// name (ntstatus.h cannot be included beside windows.h).
constexpr NTSTATUS status_not_a_directory = static_cast<NTSTATUS>(0xC0000103u);
constexpr NTSTATUS status_file_is_a_directory = static_cast<NTSTATUS>(0xC00000BAu);

// The two ntdll calls kernel32 does not offer, looked up once for the
// process; mingw's import library for ntdll is not linked.
struct Nt_calls {
  decltype(&::NtCreateFile) create_file = nullptr;
  decltype(&::RtlNtStatusToDosError) status_to_error = nullptr;
};

template <typename Function>
Function ntdll_function(HMODULE ntdll, const char* name) {
  // Through void (*)(), which converts to and from every function pointer
  // type without a cast-function-type warning.
  const auto any = reinterpret_cast<void (*)()>(GetProcAddress(ntdll, name));
  return reinterpret_cast<Function>(any);
}

const Nt_calls& nt_calls() {
  static const Nt_calls calls = [] {
    Nt_calls found;
    // ntdll is mapped into every process; GetModuleHandleW takes no reference.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll != nullptr) {
      found.create_file = ntdll_function<decltype(found.create_file)>(ntdll, "NtCreateFile");
      found.status_to_error = ntdll_function<decltype(found.status_to_error)>(ntdll, "RtlNtStatusToDosError");
    }
    return found;
  }();
  return calls;
}

// Whether `name` names an entry of the directory itself. A separator would
// walk on into subdirectories, through whatever stands there; an empty name
// would open the directory itself.
bool is_entry_name(const native_string& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  return name.find_first_of(L"\\/") == native_string::npos;
}

// Opens `name` relative to the directory handle `root` with NtCreateFile; an
// empty name opens `root`'s own file or directory again. Returns 0 with
// `opened` set, or the Win32 error with `status` telling the NT status.
// Whether an open failed because nothing stands under the name, or under a
// directory on its way.
bool is_gone(os_error error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

os_error open_relative(HANDLE root, const native_string& name, ACCESS_MASK access, ULONG disposition, ULONG options,
                       Scoped_handle& opened, NTSTATUS& status) {
  const Nt_calls& nt = nt_calls();
  if (nt.create_file == nullptr || nt.status_to_error == nullptr) return ERROR_PROC_NOT_FOUND;
  // UNICODE_STRING counts bytes in 16 bits.
  if (name.size() > 0x7FFF) return ERROR_FILENAME_EXCED_RANGE;
  UNICODE_STRING object_name;
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  object_name.Buffer = const_cast<wchar_t*>(name.c_str());
  OBJECT_ATTRIBUTES attributes;
  // Case-insensitive, as CreateFileW looks names up (a directory marked
  // case-sensitive stays so). Should another spelling of the name be found
  // instead, the identity check after the open tells.
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = INVALID_HANDLE_VALUE;
  status = nt.create_file(&handle, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share_all, disposition,
                          options, nullptr, 0);
  if (!NT_SUCCESS(status)) return nt.status_to_error(status);
  opened.reset(handle);
  return 0;
}

Identity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return Identity{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, 0};
}

Entry_kind kind_of(DWORD attributes) {
  // A reparse point is skipped whatever it points at, directory or file.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Entry_kind::skipped;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Entry_kind::directory;
  return Entry_kind::file;
}

// A FILETIME is valid up to 0x7FFFFFFFFFFFFFFF: FileTimeToSystemTime and the
// memo record refuse the upper half.
void set_last_write(Entry_status& status, std::uint64_t ticks) {
  status.last_write = File_time{static_cast<std::uint32_t>(ticks), static_cast<std::uint32_t>(ticks >> 32)};
  status.last_write_valid = ticks <= 0x7FFFFFFFFFFFFFFFu;
}

// The identity of an open handle's file; false with GetLastError() set when
// it cannot be asked.
bool handle_identity(HANDLE handle, Identity& identity) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return false;
  identity = identity_of(info);
  return true;
}

}  // namespace

native_string current_dir(os_error& error) {
  // Another thread may change the directory between the two calls: ask again
  // until the buffer holds it.
  std::wstring buffer;
  DWORD needed = GetCurrentDirectoryW(0, nullptr);
  while (needed != 0) {
    buffer.assign(needed, L'\0');
    const DWORD length = GetCurrentDirectoryW(needed, buffer.data());
    if (length == 0) break;
    if (length < needed) {
      buffer.resize(length);
      return buffer;
    }
    needed = length;
  }
  error = GetLastError();
  return native_string();
}

std::uint64_t descriptor_limit() {
  // A process may hold some sixteen million handles.
  return std::uint64_t{1} << 24;
}

// A process has one table of handles, whose locks the system keeps short.
bool own_descriptor_table() { return false; }

// Never called: no thread has a table of its own.
void close_own_descriptors() {}

unsigned processor_count() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) return 1;
  unsigned count = 0;
  for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
  return count > 0 ? count : 1;
}

File_time current_time() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return File_time{now.dwLowDateTime, now.dwHighDateTime};
}

bool is_absolute_path(const native_string& path) {
  // "C:\x", "C:" (taken as the root of the drive), "\\server\share", "\x".
  if (path.size() >= 2 && path[1] == L':') return true;
  return !path.empty() && (path[0] == L'\\' || path[0] == L'/');
}

Dir::~Dir() {
  if (handle_ != -1) CloseHandle(handle_of(handle_));
}

void Dir::adopt(std::intptr_t handle, const Identity& identity) {
  if (handle_ != -1 && handle_ != handle) CloseHandle(handle_of(handle_));
  handle_ = handle;
  identity_ = identity;
  unread_ = false;
}

bool duplicate_dir(const Dir& from, Dir& to) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle_of(from.handle()), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  to.adopt(handle_value(copy), from.identity());
  return true;
}

bool file_memo_needs_its_dir() { return true; }

bool on_rotational_disk(const Dir& dir) {
  // The volume's own name, \\?\Volume{GUID}, is the front of the path by
  // volume GUID; its device says whether a seek costs time.
  wchar_t path[MAX_PATH + 64];
  const DWORD length = GetFinalPathNameByHandleW(handle_of(dir.handle()), path, MAX_PATH + 64, VOLUME_NAME_GUID);
  if (length == 0 || length >= MAX_PATH + 64) return false;
  wchar_t* const end = std::wcschr(path + 4, L'\\');
  if (end == nullptr) return false;
  *end = L'\0';
  Scoped_handle volume(CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!volume.valid()) return false;
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceSeekPenaltyProperty;
  query.QueryType = PropertyStandardQuery;
  DEVICE_SEEK_PENALTY_DESCRIPTOR penalty{};
  DWORD returned = 0;
  if (!DeviceIoControl(volume.get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &penalty, sizeof penalty,
                       &returned, nullptr) ||
      returned < sizeof penalty) {
    return false;
  }
  return penalty.IncursSeekPenalty != FALSE;
}

Open_outcome open_named_dir(const native_string& path, Dir& dir, os_error& error) {
  // By path, as the user named it: links in it and at its end are followed.
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory.
  Scoped_handle opened(
      CreateFileW(path.c_str(), dir_access, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!opened.valid()) {
    error = GetLastError();
    return Open_outcome::failed;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(opened.get(), &info)) {
    error = GetLastError();
    return Open_outcome::failed;
  }
  // The flag opens files as well; a file named as a starting directory is
  // refused as SetCurrentDirectoryW refuses it.
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error = ERROR_DIRECTORY;
    return Open_outcome::failed;
  }
  dir.adopt(handle_value(opened.release()), identity_of(info));
  return Open_outcome::opened;
}

Open_outcome open_dir_at(const Dir& parent, const native_string& name, const Identity& expected, Dir& dir,
                         os_error& error) {
  if (!is_entry_name(name)) {
    error = ERROR_INVALID_NAME;
    return Open_outcome::failed;
  }
  Scoped_handle opened;
  NTSTATUS status = 0;
  error = open_relative(
      handle_of(parent.handle()), name, dir_access, FILE_OPEN,
      FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT,
      opened, status);
  // A file stands under the name now, where the scan saw a directory, or
  // the directory is gone since the scan (removed, renamed).
  if (status == status_not_a_directory || is_gone(error)) return Open_outcome::changed;
  if (error != 0) return Open_outcome::failed;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(opened.get(), &info)) {
    error = GetLastError();
    return Open_outcome::failed;
  }
  // FILE_OPEN_REPARSE_POINT opened a junction or link as itself: a directory
  // to the system, but not one the scan enters.
  const Identity identity = identity_of(info);
  if (kind_of(info.dwFileAttributes) != Entry_kind::directory || !(identity == expected)) {
    return Open_outcome::changed;
  }
  dir.adopt(handle_value(opened.release()), identity);
  return Open_outcome::opened;
}

bool list_dir(const Dir& dir, const std::function<void(native_string_view name, const Entry_status& status)>& on_entry,
              os_error& error) {
  // The listing is read through a handle of its own to the same directory
  // (an empty name relative to `dir`): a directory handle keeps one read
  // position, which two listings of the same Dir at once would share.
  Scoped_handle listing;
  NTSTATUS status = 0;
  error =
      open_relative(handle_of(dir.handle()), native_string(), dir_access, FILE_OPEN,
                    FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, listing, status);
  if (error != 0) return false;
  // Every entry the scan follows is on the listed directory's volume (mount
  // points are reparse points, skipped), so the volume is asked once, by the
  // call that gives every other identity its volume serial number.
  Identity listed;
  if (!handle_identity(listing.get(), listed)) {
    error = GetLastError();
    return false;
  }
  const std::uint64_t volume_serial = listed.device;
  // FILE_ID_BOTH_DIR_INFO holds 64-bit fields: the buffer is kept aligned.
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
  const DWORD buffer_size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
  // The first call starts the listing from the beginning; each call fills
  // the buffer with as many whole entries as fit.
  FILE_INFO_BY_HANDLE_CLASS info_class = FileIdBothDirectoryRestartInfo;
  for (bool first = true;; first = false) {
    if (!GetFileInformationByHandleEx(listing.get(), info_class, buffer.data(), buffer_size)) {
      const DWORD failure = GetLastError();
      if (failure == ERROR_NO_MORE_FILES) return true;
      // Once some entries are out, a failure ends the listing as its end
      // would: what was listed stands.
      if (!first) return true;
      error = failure;
      return false;
    }
    info_class = FileIdBothDirectoryInfo;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (std::size_t offset = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + offset);
      const native_string name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        Entry_status measured;
        measured.kind = kind_of(entry->FileAttributes);
        measured.size = static_cast<std::uint64_t>(entry->EndOfFile.QuadPart);
        set_last_write(measured, static_cast<std::uint64_t>(entry->LastWriteTime.QuadPart));
        measured.identity = Identity{volume_serial, static_cast<std::uint64_t>(entry->FileId.QuadPart), 0};
        on_entry(name, measured);
      }
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }
}

Input_file::~Input_file() {
  if (handle_ != -1) CloseHandle(handle_of(handle_));
}

namespace {

// What an open handle's information says of its file.
Entry_status status_of(const BY_HANDLE_FILE_INFORMATION& info) {
  Entry_status status;
  status.kind = kind_of(info.dwFileAttributes);
  status.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  set_last_write(status, (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                             info.ftLastWriteTime.dwLowDateTime);
  status.identity = identity_of(info);
  return status;
}

}  // namespace

Open_outcome Input_file::open_at(const Dir& parent, const native_string& name, const Identity& expected) {
  if (handle_ != -1) {
    CloseHandle(handle_of(handle_));
    handle_ = -1;
  }
  parent_ = -1;
  name_.clear();
  if (!is_entry_name(name)) {
    error_ = ERROR_INVALID_NAME;
    return Open_outcome::failed;
  }
  Scoped_handle opened;
  NTSTATUS status = 0;
  error_ = open_relative(
      handle_of(parent.handle()), name, GENERIC_READ | SYNCHRONIZE, FILE_OPEN,
      FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_SEQUENTIAL_ONLY, opened,
      status);
  // A directory stands under the name now, where the scan saw a file, or the
  // file is gone since the scan (removed, renamed).
  if (status == status_file_is_a_directory || is_gone(error_)) return Open_outcome::changed;
  if (error_ != 0) return Open_outcome::failed;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(opened.get(), &info)) {
    error_ = GetLastError();
    return Open_outcome::failed;
  }
  if (kind_of(info.dwFileAttributes) != Entry_kind::file || !(identity_of(info) == expected)) {
    return Open_outcome::changed;
  }
  handle_ = handle_value(opened.release());
  parent_ = parent.handle();
  name_ = name;
  opened_status_ = status_of(info);
  return Open_outcome::opened;
}

Open_outcome Input_file::open_unchecked_at(const Dir& parent, const native_string& name, const Identity& expected) {
  // Here the check is one call on the handle just opened: made at once.
  return open_at(parent, name, expected);
}

bool Input_file::status(Entry_status& status) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle_of(handle_), &info)) {
    error_ = GetLastError();
    return false;
  }
  status = status_of(info);
  return true;
}

std::optional<std::uint64_t> Input_file::disk_position() const {
  STARTING_VCN_INPUT_BUFFER start{};
  RETRIEVAL_POINTERS_BUFFER extents{};
  DWORD returned = 0;
  // One extent is enough: more data than fits is no failure here.
  if (!DeviceIoControl(handle_of(handle_), FSCTL_GET_RETRIEVAL_POINTERS, &start, sizeof start, &extents, sizeof extents,
                       &returned, nullptr) &&
      GetLastError() != ERROR_MORE_DATA) {
    return std::nullopt;
  }
  if (extents.ExtentCount == 0 || extents.Extents[0].Lcn.QuadPart < 0) return std::nullopt;
  return static_cast<std::uint64_t>(extents.Extents[0].Lcn.QuadPart);
}

bool Input_file::read_at(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got, std::size_t enough) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t total = 0;
  while (total < count) {
    // The offset goes with each read, so no file position is shared; ReadFile
    // takes at most 4 GiB - 1 bytes at once.
    const std::uint64_t at = offset + total;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const std::size_t wanted = count - total;
    const DWORD part = wanted > 0x40000000 ? 0x40000000 : static_cast<DWORD>(wanted);
    DWORD n = 0;
    if (!ReadFile(handle_of(handle_), bytes + total, part, &n, &where)) {
      // A read from the end of the file on, on a synchronous handle given an
      // offset, fails with ERROR_HANDLE_EOF instead of reading nothing.
      const DWORD failure = GetLastError();
      if (failure == ERROR_HANDLE_EOF) break;
      error_ = failure;
      return false;
    }
    if (n == 0) break;
    total += n;
    if (n < part && total >= enough) break;
  }
  got = total;
  return true;
}

namespace {

// The temporary files that an interrupted run must not leave behind: a
// console interrupt or close removes them before the process ends. Each slot
// holds a path of its own that the handler may read at any moment.
constexpr std::size_t removal_slots = 8;
std::atomic<wchar_t*> pending_removals[removal_slots];

BOOL WINAPI remove_pending_on_interrupt(DWORD) {
  erase_status_line_for_exit();
  for (std::atomic<wchar_t*>& slot : pending_removals) {
    if (wchar_t* const path = slot.exchange(nullptr)) DeleteFileW(path);
  }
  // Not handled: the default handler ends the process.
  return FALSE;
}

wchar_t* watch_for_removal(const native_string& path) {
  wchar_t* const copy = _wcsdup(path.c_str());
  for (std::atomic<wchar_t*>& slot : pending_removals) {
    wchar_t* empty = nullptr;
    if (slot.compare_exchange_strong(empty, copy)) return copy;
  }
  // More files than slots: this one is removed on every way out but an
  // interrupt.
  std::free(copy);
  return nullptr;
}

void stop_watching(void* watched) {
  auto* const path = static_cast<wchar_t*>(watched);
  if (path == nullptr) return;
  for (std::atomic<wchar_t*>& slot : pending_removals) {
    wchar_t* expected = path;
    if (slot.compare_exchange_strong(expected, nullptr)) break;
  }
  std::free(path);
}

}  // namespace

namespace {

// ".twinseek-" and six letters or digits: short, so that any name a
// directory takes leaves room for it beside.
native_string temporary_name() {
  static constexpr wchar_t letters[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<std::uint64_t> state{(static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^ GetTickCount64()};
  // splitmix64: every call a new, well-mixed number.
  std::uint64_t z = state.fetch_add(0x9E3779B97F4A7C15ULL) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  native_string name = L".twinseek-";
  for (int i = 0; i < 6; ++i, z /= 62) name += letters[z % 62];
  return name;
}

// A device the report is written to, never replaced: the NUL and CON devices
// and every \\.\ path.
bool names_device(const native_string& name) {
  if (name.rfind(L"\\\\.\\", 0) == 0) return true;
  native_string upper = name;
  if (!upper.empty() && upper.back() == L':') upper.pop_back();
  for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
  return upper == L"NUL" || upper == L"CON";
}

// Whether what stands at `name` may be replaced by a report: not a directory
// nor a read-only file. Nothing there is no report to keep; a link is itself
// replaced.
bool may_replace(const native_string& name, os_error& error) {
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD failure = GetLastError();
    if (failure == ERROR_FILE_NOT_FOUND) return true;
    error = failure;
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return true;
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    error = ERROR_ACCESS_DENIED;
    return false;
  }
  return true;
}

}  // namespace

bool names_standard_output(const native_string&) { return false; }

Report_file::~Report_file() {
  close_handle();
  // Not committed: the partial file goes, whatever is at the name stays.
  if (!temporary_name_.empty()) DeleteFileW(temporary_name_.c_str());
  stop_watching(watched_);
}

void Report_file::close_handle() {
  if (handle_ != -1 && owns_handle_) CloseHandle(handle_of(handle_));
  handle_ = -1;
}

bool identity_at_path(const native_string& path, Identity& identity) {
  // No access asked: the identity of any file, directory or device the
  // caller may see.
  const HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool known = handle_identity(handle, identity);
  CloseHandle(handle);
  return known;
}

bool Report_file::identity(Identity& identity) const {
  return handle_ != -1 && handle_identity(handle_of(handle_), identity);
}

bool Report_file::write_directly(std::intptr_t handle, bool owned) {
  handle_ = handle;
  owns_handle_ = owned;
  replaces_ = false;
  return true;
}

bool Report_file::create_on_standard_output() {
  // The report's own bytes, whatever mode the C runtime gives the stream.
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == INVALID_HANDLE_VALUE || output == nullptr) {
    error_ = ERROR_INVALID_HANDLE;
    return false;
  }
  return write_directly(handle_value(output), false);
}

bool Report_file::create(const native_string& name) {
  if (names_device(name)) {
    const HANDLE device = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
      error_ = GetLastError();
      return false;
    }
    return write_directly(handle_value(device), true);
  }
  base_name_ = name;
  return replace();
}

bool Report_file::replace() {
  if (!may_replace(base_name_, error_)) return false;
  // Beside the target, so that the rename stays on its volume. A name
  // already taken (by anything, a link included) makes CREATE_NEW fail, and
  // another is tried.
  const std::size_t separator = base_name_.find_last_of(L"\\/");
  const native_string directory =
      separator == native_string::npos ? native_string() : base_name_.substr(0, separator + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const native_string candidate = directory + temporary_name();
    const HANDLE file = CreateFileW(candidate.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      handle_ = handle_value(file);
      owns_handle_ = true;
      replaces_ = true;
      temporary_name_ = candidate;
      watched_ = watch_for_removal(temporary_name_);
      return true;
    }
    error_ = GetLastError();
    if (error_ != ERROR_FILE_EXISTS && error_ != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

bool Report_file::write(const char* bytes, std::size_t count) {
  if (handle_ == -1) {
    error_ = ERROR_INVALID_HANDLE;
    return false;
  }
  while (count > 0) {
    const DWORD part = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    DWORD n = 0;
    if (!WriteFile(handle_of(handle_), bytes, part, &n, nullptr)) {
      error_ = GetLastError();
      return false;
    }
    bytes += n;
    count -= n;
  }
  return true;
}

bool Report_file::commit() {
  if (handle_ == -1) {
    error_ = ERROR_INVALID_HANDLE;
    return false;
  }
  if (!replaces_) {
    const bool closed = !owns_handle_ || CloseHandle(handle_of(handle_));
    if (!closed) error_ = GetLastError();
    handle_ = -1;
    return closed;
  }
  // Looked at again: the report may have been made read-only while the run
  // went on.
  if (!may_replace(base_name_, error_)) return false;
  const HANDLE file = handle_of(handle_);
  handle_ = -1;
  if (!CloseHandle(file)) {
    error_ = GetLastError();
    return false;
  }
  // A rename: a link at the name is itself replaced, never written through.
  if (!MoveFileExW(temporary_name_.c_str(), base_name_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    error_ = GetLastError();
    return false;
  }
  temporary_name_.clear();
  stop_watching(watched_);
  watched_ = nullptr;
  return true;
}

namespace {

// Whether the open file's volume has named streams. Asked once per volume
// (told apart by serial number) for the whole run, by whichever thread comes
// first.
bool volume_has_named_streams(HANDLE file) {
  DWORD serial = 0;
  if (!GetVolumeInformationByHandleW(file, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) return false;
  static std::mutex lock;
  static std::map<DWORD, bool> answers;
  {
    const std::lock_guard<std::mutex> guard(lock);
    const auto known = answers.find(serial);
    if (known != answers.end()) return known->second;
  }
  DWORD flags = 0;
  // A failed query is not kept: it may go another time.
  if (!GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return false;
  const bool answer = (flags & FILE_NAMED_STREAMS) != 0;
  const std::lock_guard<std::mutex> guard(lock);
  answers.emplace(serial, answer);
  return answer;
}

// Opens the memo stream of the open file by its name relative to its
// directory ("NAME:STREAM"; relative to a handle, a one-letter name is no
// drive). The stream is never reached through a reparse point, and it must
// belong to the very file `file` holds open: the name may stand for another
// file by now. Returns false when the open fails or another file answered.
bool open_memo_stream(const Input_file& file, const char* stream_name, ACCESS_MASK access, ULONG disposition,
                      Scoped_handle& stream) {
  const native_string name = file.name() + L":" + widen(stream_name);
  NTSTATUS status = 0;
  if (open_relative(handle_of(file.parent_handle()), name, access | SYNCHRONIZE, disposition,
                    FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, stream,
                    status) != 0) {
    return false;
  }
  // A stream has its file's volume and file ID.
  Identity of_file;
  Identity of_stream;
  return handle_identity(handle_of(file.handle()), of_file) && handle_identity(stream.get(), of_stream) &&
         of_file == of_stream;
}

}  // namespace

bool remove_memo(const Input_file& file, const char* stream_name, unsigned& removed, os_error& error) {
  if (!volume_has_named_streams(handle_of(file.handle()))) return true;
  Scoped_handle stream;
  // Only a stream that is there opens; a stream that is not has nothing to
  // remove.
  if (!open_memo_stream(file, stream_name, DELETE, FILE_OPEN, stream)) return true;
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (SetFileInformationByHandle(stream.get(), FileDispositionInfo, &disposition, sizeof(disposition))) {
    ++removed;
    return true;
  }
  error = GetLastError();
  return false;
}

native_string memo_stream_path(const native_string& file_name, const char* stream_name) {
  // "a:TWS_..." would name drive a:, so a one-character name goes behind ".\".
  native_string path = file_name.size() == 1 ? L".\\" + file_name : file_name;
  path += L':';
  for (const char* c = stream_name; *c != '\0'; ++c) path += static_cast<wchar_t>(*c);
  return path;
}

bool read_memo(const Input_file& file, const char* stream_name, std::string& record) {
  // Without named streams "NAME:STREAM" could name a file of its own.
  if (!volume_has_named_streams(handle_of(file.handle()))) return false;
  Scoped_handle stream;
  if (!open_memo_stream(file, stream_name, GENERIC_READ, FILE_OPEN, stream)) return false;
  char buffer[1024];
  DWORD total = 0;
  while (total < sizeof(buffer)) {
    DWORD n = 0;
    if (!ReadFile(stream.get(), buffer + total, sizeof(buffer) - total, &n, nullptr)) return false;
    if (n == 0) break;
    total += n;
  }
  record.assign(buffer, total);
  return true;
}

Memo_save write_memo(const Input_file& file, const char* stream_name, const std::string& record) {
  // Without named streams "NAME:STREAM" would be a new file beside the
  // scanned one.
  if (!volume_has_named_streams(handle_of(file.handle()))) return Memo_save::refused;
  FILETIME written{};
  {
    // Opened (or created) without truncating, so that the file's last-write
    // time is read before anything in the file changes.
    Scoped_handle stream;
    if (!open_memo_stream(file, stream_name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_OPEN_IF, stream)) {
      return Memo_save::refused;
    }
    if (!GetFileTime(stream.get(), nullptr, nullptr, &written)) return Memo_save::time_query_failed;
    DWORD n = 0;
    if (!WriteFile(stream.get(), record.data(), static_cast<DWORD>(record.size()), &n, nullptr) || n != record.size() ||
        !SetEndOfFile(stream.get())) {
      return Memo_save::write_failed;
    }
  }
  // The write changed the file's last-write time; it is put back through a
  // second handle, opened once the writing one is closed (the system may
  // stamp the time again when a handle that wrote is closed).
  Scoped_handle stream;
  if (!open_memo_stream(file, stream_name, FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES, FILE_OPEN, stream)) {
    return Memo_save::reopen_failed;
  }
  if (!SetFileTime(stream.get(), nullptr, nullptr, &written)) return Memo_save::time_restore_failed;
  return Memo_save::stored;
}

std::optional<double> time_uncached_read(const Input_file& file, std::uint64_t offset) {
  // A second handle to the same open file, reading past the cache; the
  // buffer and the offset are aligned to the sector as such reads need.
  const Scoped_handle direct(ReOpenFile(handle_of(file.handle()), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        FILE_FLAG_NO_BUFFERING));
  if (!direct.valid()) return std::nullopt;
  constexpr DWORD size = 4096;
  const std::unique_ptr<void, decltype(&_aligned_free)> buffer(_aligned_malloc(size, size), &_aligned_free);
  if (!buffer) return std::nullopt;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  LARGE_INTEGER frequency{};
  LARGE_INTEGER start{};
  LARGE_INTEGER end{};
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  DWORD got = 0;
  const bool read = ReadFile(direct.get(), buffer.get(), size, &got, &at) || GetLastError() == ERROR_HANDLE_EOF;
  QueryPerformanceCounter(&end);
  if (!read) return std::nullopt;
  return static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace platform
