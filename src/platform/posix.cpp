// The operating-system layer on POSIX (Linux): file descriptors, opendir and
// readdir, chdir, and the digest memo in extended attributes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/platform.h"

namespace platform {

const native_char* const list_open_call = "opendir()";
const native_char* const seek_call = "lseek";

void prepare_process() {
  // A listing stays open for every directory level on the way down, so a deep
  // tree needs more descriptors than the usual soft limit of 1,024.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

bool format_text(native_string& text, const native_char* format, va_list args) {
  va_list counting;
  va_copy(counting, args);
  const int needed = std::vsnprintf(nullptr, 0, format, counting);
  va_end(counting);
  if (needed < 0) return false;
  std::string buffer(static_cast<std::size_t>(needed) + 1, '\0');
  if (std::vsnprintf(buffer.data(), buffer.size(), format, args) != needed) return false;
  buffer.resize(static_cast<std::size_t>(needed));
  text = std::move(buffer);
  return true;
}

native_string error_text(os_error code) { return std::strerror(static_cast<int>(code)); }

native_string current_dir() {
  const std::unique_ptr<char, decltype(&std::free)> path(getcwd(nullptr, 0), &std::free);
  return path ? native_string(path.get()) : native_string();
}

bool change_dir(const native_string& path, os_error& error) {
  if (chdir(path.c_str()) == 0) return true;
  error = static_cast<os_error>(errno);
  return false;
}

bool is_absolute_path(const native_string& path) { return !path.empty() && path[0] == '/'; }

namespace {

struct Dir_closer {
  void operator()(DIR* dir) const { closedir(dir); }
};

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

Entry_kind kind_of_status(const struct stat& status, dev_t listed_device) {
  if (S_ISREG(status.st_mode)) return Entry_kind::file;
  // A directory on another device is the mount point of another file system.
  if (S_ISDIR(status.st_mode)) return status.st_dev == listed_device ? Entry_kind::directory : Entry_kind::skipped;
  return Entry_kind::skipped;
}

Entry_kind kind_of_entry(int dir_fd, const dirent& entry, dev_t listed_device) {
  if (is_dot_or_dot_dot(entry.d_name)) return Entry_kind::directory;
  switch (entry.d_type) {
    case DT_REG:
      return Entry_kind::file;
    case DT_DIR:
    case DT_UNKNOWN:
      break;
    default:
      return Entry_kind::skipped;
  }
  struct stat status {};
  if (fstatat(dir_fd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone since it was listed: let the scan find that out and say so.
    return entry.d_type == DT_DIR ? Entry_kind::directory : Entry_kind::file;
  }
  return kind_of_status(status, listed_device);
}

File_time file_time_of(const timespec& time) {
  // 100-ns ticks between 1601-01-01 and 1970-01-01.
  constexpr std::int64_t epoch_offset = 116444736000000000;
  std::int64_t ticks = static_cast<std::int64_t>(time.tv_sec) * 10000000 + time.tv_nsec / 100 + epoch_offset;
  if (ticks < 0) ticks = 0;
  const auto value = static_cast<std::uint64_t>(ticks);
  return File_time{static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
}

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

std::string memo_attribute(const char* stream_name) { return std::string("user.") + stream_name; }

}  // namespace

bool list_current_dir(const std::function<void(const native_string& name, Entry_kind kind)>& on_entry) {
  const std::unique_ptr<DIR, Dir_closer> dir(opendir("."));
  if (!dir) return false;
  const int dir_fd = dirfd(dir.get());
  struct stat dir_status {};
  const dev_t listed_device = fstat(dir_fd, &dir_status) == 0 ? dir_status.st_dev : 0;
  // A read error ends the listing like its end does; what was listed stays.
  while (const dirent* entry = readdir(dir.get())) {
    const Entry_kind kind = kind_of_entry(dir_fd, *entry, listed_device);
    on_entry(native_string(entry->d_name), kind);
  }
  return true;
}

Input_file::~Input_file() {
  if (handle_ >= 0) ::close(fd_of(handle_));
}

bool Input_file::open(const native_string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error_ = static_cast<os_error>(errno);
    return false;
  }
  handle_ = fd;
  struct stat status {};
  if (fstat(fd, &status) == 0) {
    status_known_ = true;
    size_ = static_cast<std::uint64_t>(status.st_size);
    last_write_ = file_time_of(status.st_mtim);
  } else {
    error_ = static_cast<os_error>(errno);
  }
  return true;
}

bool Input_file::size(std::uint64_t& size) {
  if (!status_known_) return false;
  size = size_;
  return true;
}

bool Input_file::last_write_time(File_time& time) {
  if (!status_known_) return false;
  time = last_write_;
  return true;
}

bool Input_file::read(void* buffer, std::size_t count, std::size_t& got) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t total = 0;
  while (total < count) {
    const ssize_t n = ::read(fd_of(handle_), bytes + total, count - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = static_cast<os_error>(errno);
      return false;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  got = total;
  return true;
}

bool Input_file::seek_before_end(std::uint64_t distance) {
  if (lseek(fd_of(handle_), -static_cast<off_t>(distance), SEEK_END) >= 0) return true;
  error_ = static_cast<os_error>(errno);
  return false;
}

Output_file::~Output_file() {
  if (handle_ >= 0) ::close(fd_of(handle_));
}

bool Output_file::create(const native_string& name) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error_ = static_cast<os_error>(errno);
    return false;
  }
  handle_ = fd;
  return true;
}

bool Output_file::write(const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd_of(handle_), bytes, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = static_cast<os_error>(errno);
      return false;
    }
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool Output_file::close() {
  const int fd = fd_of(handle_);
  handle_ = -1;
  if (::close(fd) == 0) return true;
  error_ = static_cast<os_error>(errno);
  return false;
}

native_string memo_stream_path(const native_string& file_name, const char* stream_name) {
  return file_name + ":" + stream_name;
}

bool read_memo(const Input_file& file, const native_string&, const char* stream_name, std::string& record) {
  const std::string attribute = memo_attribute(stream_name);
  const int fd = fd_of(file.handle());
  std::string buffer(1024, '\0');
  ssize_t n = fgetxattr(fd, attribute.c_str(), buffer.data(), buffer.size());
  if (n < 0 && errno == ERANGE) {
    // Longer than any record: read it whole, then keep what one read of
    // 1,024 bytes would have given.
    const ssize_t full = fgetxattr(fd, attribute.c_str(), nullptr, 0);
    if (full < 0) return false;
    buffer.assign(static_cast<std::size_t>(full), '\0');
    n = fgetxattr(fd, attribute.c_str(), buffer.data(), buffer.size());
    if (n > 1024) n = 1024;
  }
  if (n < 0) return false;
  buffer.resize(static_cast<std::size_t>(n));
  record = std::move(buffer);
  return true;
}

Memo_save write_memo(const Input_file& file, const native_string&, const char* stream_name, const std::string& record) {
  const std::string attribute = memo_attribute(stream_name);
  if (fsetxattr(fd_of(file.handle()), attribute.c_str(), record.data(), record.size(), 0) == 0) {
    return Memo_save::stored;
  }
  switch (errno) {
    // No user attributes on this file system, or not on this file.
    case ENOTSUP:
    case EPERM:
    case EACCES:
    case EROFS:
      return Memo_save::refused;
    default:
      return Memo_save::write_failed;
  }
}

}  // namespace platform
