// The operating-system layer on Windows: kernel32 handles, FindFirstFileW,
// the current directory, and the digest memo in NTFS alternate data streams.
#include <windows.h>
//
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>
#include <memory>

#include "platform/platform.h"

namespace platform {

const native_char* const list_open_call = L"FindFirstFile()";
const native_char* const seek_call = L"SetFilePointer";

void prepare_process() {
  _setmode(_fileno(stdout), _O_U16TEXT);
  _setmode(_fileno(stderr), _O_U16TEXT);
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
  // The system's text keeps its closing line break: callers add their own.
  native_string text(message, length);
  LocalFree(message);
  return text;
}

namespace {

// Whether the volume of the current directory has named streams: asked once
// per directory entered, through the handle of a file in it.
struct Named_streams_known {
  bool known = false;
  bool answer = false;
};
Named_streams_known named_streams_here;

bool volume_has_named_streams(HANDLE file) {
  if (!named_streams_here.known) {
    DWORD flags = 0;
    named_streams_here.answer = GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
                                (flags & FILE_NAMED_STREAMS) != 0;
    named_streams_here.known = true;
  }
  return named_streams_here.answer;
}

struct Find_closer {
  void operator()(HANDLE handle) const { FindClose(handle); }
};

// Closes a kernel32 handle when it goes.
class Scoped_handle {
 public:
  explicit Scoped_handle(HANDLE handle) : handle_(handle) {}
  ~Scoped_handle() {
    if (valid()) CloseHandle(handle_);
  }
  Scoped_handle(const Scoped_handle&) = delete;
  Scoped_handle& operator=(const Scoped_handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

constexpr DWORD share_read_write = FILE_SHARE_READ | FILE_SHARE_WRITE;

}  // namespace

native_string current_dir() {
  const DWORD needed = GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return native_string();
  std::wstring buffer(needed, L'\0');
  const DWORD length = GetCurrentDirectoryW(needed, buffer.data());
  buffer.resize(length < needed ? length : 0);
  return buffer;
}

bool change_dir(const native_string& path, os_error& error) {
  named_streams_here = Named_streams_known{};
  if (SetCurrentDirectoryW(path.c_str())) return true;
  error = GetLastError();
  return false;
}

bool is_absolute_path(const native_string& path) {
  // "C:\x", "C:" (taken as the root of the drive), "\\server\share", "\x".
  if (path.size() >= 2 && path[1] == L':') return true;
  return !path.empty() && (path[0] == L'\\' || path[0] == L'/');
}

bool list_current_dir(const std::function<void(const native_string& name, Entry_kind kind)>& on_entry) {
  WIN32_FIND_DATAW entry{};
  const HANDLE found = FindFirstFileW(L"*", &entry);
  if (found == INVALID_HANDLE_VALUE) return false;
  const std::unique_ptr<void, Find_closer> listing(found);
  // A failure of FindNextFileW ends the listing like its end does.
  do {
    Entry_kind kind = Entry_kind::file;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      kind = Entry_kind::skipped;
    } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      kind = Entry_kind::directory;
    }
    on_entry(native_string(entry.cFileName), kind);
  } while (FindNextFileW(found, &entry));
  return true;
}

Input_file::~Input_file() {
  if (handle_ != -1) CloseHandle(handle_of(handle_));
}

bool Input_file::open(const native_string& name) {
  const HANDLE file =
      CreateFileW(name.c_str(), GENERIC_READ, share_read_write, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error_ = GetLastError();
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return true;
}

bool Input_file::size(std::uint64_t& size) {
  DWORD high = 0;
  const DWORD low = GetFileSize(handle_of(handle_), &high);
  // INVALID_FILE_SIZE is a valid low half when no error is set.
  const DWORD error = low == INVALID_FILE_SIZE ? GetLastError() : NO_ERROR;
  if (error != NO_ERROR) {
    error_ = error;
    return false;
  }
  size = (static_cast<std::uint64_t>(high) << 32) | low;
  return true;
}

bool Input_file::last_write_time(File_time& time) {
  FILETIME written{};
  if (!GetFileTime(handle_of(handle_), nullptr, nullptr, &written)) {
    error_ = GetLastError();
    return false;
  }
  time = File_time{written.dwLowDateTime, written.dwHighDateTime};
  return true;
}

bool Input_file::read(void* buffer, std::size_t count, std::size_t& got) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t total = 0;
  while (total < count) {
    DWORD n = 0;
    if (!ReadFile(handle_of(handle_), bytes + total, static_cast<DWORD>(count - total), &n, nullptr)) {
      error_ = GetLastError();
      return false;
    }
    if (n == 0) break;
    total += n;
  }
  got = total;
  return true;
}

bool Input_file::seek_before_end(std::uint64_t distance) {
  LARGE_INTEGER move{};
  move.QuadPart = -static_cast<LONGLONG>(distance);
  if (SetFilePointerEx(handle_of(handle_), move, nullptr, FILE_END)) return true;
  error_ = GetLastError();
  return false;
}

Output_file::~Output_file() {
  if (handle_ != -1) CloseHandle(handle_of(handle_));
}

bool Output_file::create(const native_string& name) {
  const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error_ = GetLastError();
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return true;
}

bool Output_file::write(const char* bytes, std::size_t count) {
  while (count > 0) {
    DWORD n = 0;
    if (!WriteFile(handle_of(handle_), bytes, static_cast<DWORD>(count), &n, nullptr)) {
      error_ = GetLastError();
      return false;
    }
    bytes += n;
    count -= n;
  }
  return true;
}

bool Output_file::close() {
  const HANDLE file = handle_of(handle_);
  handle_ = -1;
  if (CloseHandle(file)) return true;
  error_ = GetLastError();
  return false;
}

native_string memo_stream_path(const native_string& file_name, const char* stream_name) {
  // "a:TWS_..." would name drive a:, so a one-character name goes behind ".\".
  native_string path = file_name.size() == 1 ? L".\\" + file_name : file_name;
  path += L':';
  for (const char* c = stream_name; *c != '\0'; ++c) path += static_cast<wchar_t>(*c);
  return path;
}

bool read_memo(const Input_file& file, const native_string& file_name, const char* stream_name, std::string& record) {
  if (!volume_has_named_streams(handle_of(file.handle()))) return false;
  const Scoped_handle stream(CreateFileW(memo_stream_path(file_name, stream_name).c_str(), GENERIC_READ,
                                         share_read_write, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!stream.valid()) return false;
  char buffer[1024] = {};
  DWORD n = 0;
  if (!ReadFile(stream.get(), buffer, sizeof(buffer), &n, nullptr)) return false;
  record.assign(buffer, n);
  return true;
}

Memo_save write_memo(const Input_file& file, const native_string& file_name, const char* stream_name,
                     const std::string& record) {
  // Without named streams "name:stream" would be a new file beside the
  // scanned one.
  if (!volume_has_named_streams(handle_of(file.handle()))) return Memo_save::refused;
  const native_string path = memo_stream_path(file_name, stream_name);
  FILETIME written{};
  {
    const Scoped_handle stream(CreateFileW(path.c_str(), GENERIC_WRITE, share_read_write, nullptr, CREATE_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!stream.valid()) return Memo_save::refused;
    if (!GetFileTime(stream.get(), nullptr, nullptr, &written)) return Memo_save::time_query_failed;
    DWORD n = 0;
    if (!WriteFile(stream.get(), record.data(), static_cast<DWORD>(record.size()), &n, nullptr) || n != record.size()) {
      return Memo_save::write_failed;
    }
  }
  // The write changed the file's last-write time; it is put back through a
  // second handle, opened once the writing one is closed.
  const Scoped_handle stream(CreateFileW(path.c_str(), GENERIC_WRITE, share_read_write, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!stream.valid()) return Memo_save::reopen_failed;
  if (!SetFileTime(stream.get(), nullptr, nullptr, &written)) return Memo_save::time_restore_failed;
  return Memo_save::stored;
}

}  // namespace platform
