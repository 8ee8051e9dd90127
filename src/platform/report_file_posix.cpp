// Where a report goes on POSIX: an unnamed file (O_TMPFILE) in the target's
// directory, linked under a short temporary name and renamed over the target
// once complete; or a descriptor, a terminal, a device or a FIFO written to
// directly. And the signals that must not leave a temporary name behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "platform/platform.h"
#include "platform/posix_entries.h"
#include "platform/terminal.h"

namespace platform {

namespace {

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

os_error last_errno() { return static_cast<os_error>(errno); }

// A temporary name that a signal must remove: an entry of a directory held
// open. The handler may read it at any moment, so it never changes once made.
struct Pending_removal {
  int directory;
  char name[32];
};

constexpr std::size_t removal_slots = 8;
std::atomic<Pending_removal*> pending_removals[removal_slots];

void remove_pending_and_end(int signal_number) {
  erase_status_line_for_exit();
  for (std::atomic<Pending_removal*>& slot : pending_removals) {
    if (Pending_removal* const pending = slot.exchange(nullptr)) unlinkat(pending->directory, pending->name, 0);
  }
  // The handler was installed to run once: the signal now ends the process
  // as it would have.
  raise(signal_number);
}

Pending_removal* watch_for_removal(int directory, const std::string& name) {
  auto* const pending = new Pending_removal{directory, {}};
  name.copy(pending->name, sizeof pending->name - 1);
  for (std::atomic<Pending_removal*>& slot : pending_removals) {
    Pending_removal* empty = nullptr;
    if (slot.compare_exchange_strong(empty, pending)) return pending;
  }
  // More files than slots: this one is removed on every way out but a signal.
  delete pending;
  return nullptr;
}

void stop_watching(void*& watched) {
  auto* const pending = static_cast<Pending_removal*>(watched);
  watched = nullptr;
  if (pending == nullptr) return;
  for (std::atomic<Pending_removal*>& slot : pending_removals) {
    Pending_removal* expected = pending;
    // A slot a signal handler emptied is the handler's now: the process is
    // ending, and the entry is left to it.
    if (slot.compare_exchange_strong(expected, nullptr)) {
      delete pending;
      return;
    }
  }
}

// ".twinseek-" and six letters or digits: short, so that any name a
// directory takes leaves room for it beside, and hidden from listings.
std::string temporary_name() {
  static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<std::uint64_t> state{
      std::random_device{}() ^ static_cast<std::uint64_t>(getpid()) << 32 ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  // splitmix64: every call a new, well-mixed number.
  std::uint64_t z = state.fetch_add(0x9E3779B97F4A7C15ULL) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  std::string name = ".twinseek-";
  for (int i = 0; i < 6; ++i, z /= 62) name += letters[z % 62];
  return name;
}

// Has `make` make an entry of `directory` under new temporary names until
// one is free, each watched for removal by a signal from before it exists;
// the name made, or empty with `error` set.
std::string claim_temporary_name(int directory, const std::function<bool(const std::string& name)>& make,
                                 void*& watched, os_error& error) {
  constexpr int attempts = 100;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::string candidate = temporary_name();
    watched = watch_for_removal(directory, candidate);
    if (make(candidate)) return candidate;
    const int failure = errno;
    stop_watching(watched);
    if (failure != EEXIST) {
      error = static_cast<os_error>(failure);
      return {};
    }
  }
  error = EEXIST;
  return {};
}

// The descriptor a name stands for whatever it resolves to: the standard
// streams' names and /dev/fd/N, /proc/self/fd/N.
std::optional<int> named_descriptor(const native_string& name) {
  if (name == "/dev/stdin") return 0;
  if (name == "/dev/stdout") return 1;
  if (name == "/dev/stderr") return 2;
  for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const char* const first = name.data() + prefix.size();
    const char* const last = name.data() + name.size();
    int descriptor = 0;
    const auto [end, error] = std::from_chars(first, last, descriptor);
    if (error == std::errc() && end == last && *first != '-' && *first != '+') return descriptor;
  }
  return std::nullopt;
}

// What a regular file at the target was like when last looked at: its
// permission bits and owner go to the report that replaces it.
struct Old_report {
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
};

// Whether the report at `name` in `directory` may be replaced: not when the
// user may not write it, its owner has no write bit (which root's access
// check would pass over), or it is immutable or append-only. Nothing there,
// or anything but a regular file, is no report to keep.
bool may_replace(int directory, const native_string& name, std::optional<Old_report>& old, os_error& error) {
  old.reset();
  struct statx status {};
  if (statx(directory, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
            STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID, &status) != 0) {
    if (errno == ENOENT) return true;
    error = last_errno();
    return false;
  }
  if (!S_ISREG(status.stx_mode)) return true;
  constexpr std::uint64_t kept_attributes = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  if ((status.stx_attributes & status.stx_attributes_mask & kept_attributes) != 0) {
    error = EPERM;
    return false;
  }
  if ((status.stx_mode & S_IWUSR) == 0) {
    error = EACCES;
    return false;
  }
  if (faccessat(directory, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    error = last_errno();
    return false;
  }
  old = Old_report{static_cast<mode_t>(status.stx_mode & 0777), status.stx_uid, status.stx_gid};
  return true;
}

// Gives the new report the old one's permission bits, and its owner when
// root writes it. A file system that keeps neither (FAT) refuses; the report
// is written all the same.
void keep_attributes(int file, const std::optional<Old_report>& old) {
  if (!old) return;
  if (geteuid() == 0 && fchown(file, old->owner, old->group) != 0) {
    // Kept as the file system allows.
  }
  if (fchmod(file, old->mode) != 0) {
    // Kept as the file system allows.
  }
}

}  // namespace

void prepare_signals() {
  // A reader that went away (`| head`) or a file size limit makes the write
  // fail instead of ending the process: a console line is then lost
  // silently, a report write fails the run and its temporary file goes.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // Every other signal that ends a process by default and can be caught
  // first removes what the run leaves half done. One the process was started
  // with ignored (nohup, a background job) stays ignored.
  struct sigaction action {};
  action.sa_handler = remove_pending_and_end;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
    struct sigaction inherited {};
    if (sigaction(signal_number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
  }
}

bool names_standard_output(const native_string& name) { return named_descriptor(name) == 1; }

Report_file::~Report_file() {
  close_handle();
  if (!temporary_name_.empty()) unlinkat(fd_of(directory_), temporary_name_.c_str(), 0);
  stop_watching(watched_);
  if (directory_ != -1) ::close(fd_of(directory_));
}

void Report_file::close_handle() {
  if (handle_ != -1 && owns_handle_) ::close(fd_of(handle_));
  handle_ = -1;
}

bool Report_file::create_on_standard_output() { return write_directly(STDOUT_FILENO, false); }

bool Report_file::write_directly(std::intptr_t handle, bool owned) {
  const int flags = fcntl(fd_of(handle), F_GETFL);
  if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY) {
    error_ = EBADF;
    if (owned) ::close(fd_of(handle));
    return false;
  }
  // Opened without blocking, written to blocking: a slow reader is waited
  // for, not failed.
  if ((flags & O_NONBLOCK) != 0 && owned) fcntl(fd_of(handle), F_SETFL, flags & ~O_NONBLOCK);
  handle_ = handle;
  owns_handle_ = owned;
  replaces_ = false;
  return true;
}

bool Report_file::create(const native_string& name) {
  if (const std::optional<int> descriptor = named_descriptor(name)) return write_directly(*descriptor, false);
  const std::size_t slash = name.rfind('/');
  const native_string directory = slash == native_string::npos ? "." : name.substr(0, slash + 1);
  base_name_ = slash == native_string::npos ? name : name.substr(slash + 1);
  if (base_name_.empty() || base_name_ == "." || base_name_ == "..") {
    error_ = EISDIR;
    return false;
  }
  const int dir = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir == -1) {
    error_ = last_errno();
    return false;
  }
  directory_ = dir;
  struct statx status {};
  if (statx(dir, base_name_.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_UID | STATX_INO,
            &status) != 0) {
    if (errno != ENOENT) {
      error_ = last_errno();
      return false;
    }
    return replace();
  }
  switch (status.stx_mode & S_IFMT) {
    case S_IFREG:
    case S_IFLNK:
      return replace();
    case S_IFDIR:
      error_ = EISDIR;
      return false;
    case S_IFIFO:
      // Anyone else's FIFO may lead anywhere.
      if (status.stx_uid != geteuid() && status.stx_uid != 0) {
        error_ = EACCES;
        return false;
      }
      break;
    case S_IFCHR:
      break;
    default:
      // A block device or a socket takes no report.
      error_ = ENOTSUP;
      return false;
  }
  // A FIFO nobody reads fails here (ENXIO) rather than blocking the run.
  const int fd = openat(dir, base_name_.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) {
    error_ = last_errno();
    return false;
  }
  struct statx opened {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO, &opened) != 0 ||
      opened.stx_ino != status.stx_ino || (opened.stx_mode & S_IFMT) != (status.stx_mode & S_IFMT)) {
    // Swapped between the look and the open.
    ::close(fd);
    error_ = EAGAIN;
    return false;
  }
  return write_directly(fd, true);
}

bool Report_file::replace() {
  std::optional<Old_report> old;
  if (!may_replace(fd_of(directory_), base_name_, old, error_)) return false;
  // Unnamed until complete, where the file system allows it and a name can
  // be given to it later (through /proc).
  int fd = openat(fd_of(directory_), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd != -1 && access("/proc/self/fd", X_OK) != 0) {
    ::close(fd);
    fd = -1;
    errno = EOPNOTSUPP;
  }
  if (fd == -1) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      error_ = last_errno();
      return false;
    }
    // A short name of its own, created exclusively: never through a link,
    // never a file another run is writing.
    temporary_name_ = claim_temporary_name(
        fd_of(directory_),
        [&](const std::string& name) {
          fd = openat(fd_of(directory_), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
          return fd != -1;
        },
        watched_, error_);
    if (temporary_name_.empty()) return false;
  }
  keep_attributes(fd, old);
  handle_ = fd;
  owns_handle_ = true;
  replaces_ = true;
  return true;
}

bool Report_file::identity(Identity& identity) const {
  struct statx status {};
  if (handle_ == -1 || statx(fd_of(handle_), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, status_fields, &status) != 0) {
    return false;
  }
  identity = identity_of(status);
  return true;
}

bool Report_file::write(const char* bytes, std::size_t count) {
  if (handle_ == -1) {
    error_ = EBADF;
    return false;
  }
  while (count > 0) {
    const ssize_t n = ::write(fd_of(handle_), bytes, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = last_errno();
      return false;
    }
    bytes += n;
    count -= static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
  }
  // Each few megabytes go on to the disk as the rest is written, so that
  // the commit's sync waits only for the last of them. Only a hint: where
  // the system takes none, the sync does it all.
  constexpr std::uint64_t send_every = 4 << 20;
  if (replaces_ && written_ - sent_ >= send_every) {
    sync_file_range(fd_of(handle_), static_cast<off_t>(sent_), static_cast<off_t>(written_ - sent_),
                    SYNC_FILE_RANGE_WRITE);
    sent_ = written_;
  }
  return true;
}

bool Report_file::commit() {
  if (handle_ == -1) {
    error_ = EBADF;
    return false;
  }
  const int fd = fd_of(handle_);
  if (!replaces_) {
    const bool closed = !owns_handle_ || ::close(fd) == 0;
    if (!closed) error_ = last_errno();
    handle_ = -1;
    return closed;
  }
  // Looked at again: the report may have been made read-only, or replaced,
  // while the run went on.
  std::optional<Old_report> old;
  if (!may_replace(fd_of(directory_), base_name_, old, error_)) return false;
  keep_attributes(fd, old);
  if (fsync(fd) != 0 && errno != EINVAL) {
    error_ = last_errno();
    return false;
  }
  if (temporary_name_.empty()) {
    // The complete file gets a name; a kill from here to the rename below
    // can leave that name, and nothing else.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    temporary_name_ = claim_temporary_name(
        fd_of(directory_),
        [&](const std::string& name) {
          return linkat(AT_FDCWD, self.c_str(), fd_of(directory_), name.c_str(), AT_SYMLINK_FOLLOW) == 0;
        },
        watched_, error_);
    if (temporary_name_.empty()) return false;
  }
  handle_ = -1;
  if (::close(fd) != 0) {
    error_ = last_errno();
    return false;
  }
  // A rename: a link at the name is itself replaced, never written through.
  if (renameat(fd_of(directory_), temporary_name_.c_str(), fd_of(directory_), base_name_.c_str()) != 0) {
    error_ = last_errno();
    return false;
  }
  temporary_name_.clear();
  stop_watching(watched_);
  return true;
}

}  // namespace platform
