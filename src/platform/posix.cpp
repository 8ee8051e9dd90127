// The operating-system layer on POSIX (Linux): descriptors opened relative to
// directory descriptors, statx, and the digest memo in extended attributes.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <malloc.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_entries.h"

namespace platform {

const native_char* const list_open_call = "opendir()";
const native_char* const measure_call = "fstatat()";

void prepare_process() {
  // Directory descriptors are kept open for reuse while the tree is read
  // again; the usual soft limit of 1,024 is lifted to the hard one.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // One heap for every thread: the records the scan's workers allocate and
  // the findings the main thread builds then share free room, where an arena
  // per thread would hold room freed in one that another cannot reuse. Each
  // thread's cache still serves most small allocations without a lock.
  mallopt(M_ARENA_MAX, 1);
  prepare_signals();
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

native_string error_text(os_error code) {
  char buffer[256];
  // The GNU strerror_r: returns the text, which may or may not be `buffer`.
  return strerror_r(static_cast<int>(code), buffer, sizeof(buffer));
}

native_string current_dir(os_error& error) {
  const std::unique_ptr<char, decltype(&std::free)> path(getcwd(nullptr, 0), &std::free);
  if (path && path.get()[0] == '/') return native_string(path.get());
  // Linux gives "(unreachable)/..." rather than failing for a directory that
  // lies outside the process's root; it names no directory either.
  error = path ? ENOENT : static_cast<os_error>(errno);
  return native_string();
}

bool is_absolute_path(const native_string& path) { return !path.empty() && path[0] == '/'; }

bool file_time_from_unix(std::int64_t seconds, std::uint32_t nanoseconds, File_time& time) {
  // 100-ns ticks from 1601-01-01 to 1970-01-01, and the largest FILETIME
  // Windows accepts (30828-09-14).
  constexpr __int128 epoch_offset = 116444736000000000;
  constexpr __int128 largest = 0x7FFFFFFFFFFFFFFF;
  const __int128 ticks = static_cast<__int128>(seconds) * 10000000 + nanoseconds / 100 + epoch_offset;
  if (ticks < 0 || ticks > largest) return false;
  const auto value = static_cast<std::uint64_t>(ticks);
  time = File_time{static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
  return true;
}

std::uint64_t descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 30 : limit.rlim_cur;
}

bool own_descriptor_table() {
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer models one table of descriptors for the process: a
  // number open in two tables at once would look like a race to it.
  return false;
#else
  // Copying only the standard streams, a helper kept between jobs holds
  // nothing open that the process has closed since (a pipe's end, a lock).
  return close_range(3, ~0U, CLOSE_RANGE_UNSHARE) == 0;
#endif
}

void close_own_descriptors() { close_range(3, ~0U, 0); }

unsigned processor_count() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return 1;
  const int count = CPU_COUNT(&allowed);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

File_time current_time() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  File_time time;
  file_time_from_unix(now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec), time);
  return time;
}

Identity identity_of(const struct statx& status) {
  Identity identity;
  identity.device = (static_cast<std::uint64_t>(status.stx_dev_major) << 32) | status.stx_dev_minor;
  identity.index = status.stx_ino;
  if (status.stx_mask & STATX_MNT_ID) identity.mount = status.stx_mnt_id;
  if (status.stx_mask & STATX_BTIME) {
    identity.birth = static_cast<std::uint64_t>(status.stx_btime.tv_sec) * 1000000000 + status.stx_btime.tv_nsec;
  }
  return identity;
}

namespace {

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

os_error last_errno() { return static_cast<os_error>(errno); }

Entry_status entry_status_of(const struct statx& status, Entry_kind kind) {
  Entry_status entry;
  entry.kind = kind;
  entry.size = kind == Entry_kind::file ? status.stx_size : 0;
  entry.last_write_valid = file_time_from_unix(status.stx_mtime.tv_sec, status.stx_mtime.tv_nsec, entry.last_write);
  entry.identity = identity_of(status);
  return entry;
}

// The status of the open descriptor `fd`.
bool status_of_descriptor(int fd, struct statx& status) {
  return statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, status_fields, &status) == 0;
}

Entry_kind kind_of_descriptor(const struct statx& status) {
  if (S_ISREG(status.stx_mode)) return Entry_kind::file;
  if (S_ISDIR(status.stx_mode)) return Entry_kind::directory;
  return Entry_kind::skipped;
}

// Set once openat2 proved missing: every later open goes straight to openat.
std::atomic<bool> openat2_missing{false};

// Opens entry `name` of directory `parent` with `flags`. Where the kernel has
// openat2 the open itself refuses to cross into another mount (a file or
// directory mounted over the entry since the scan) and to follow any link;
// elsewhere openat, whose result only the identity check that follows tells
// apart.
int open_entry(int parent, const char* name, int flags) {
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, parent, name, &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    // A kernel older than openat2 says ENOSYS. A system-call filter that
    // does not know it (older container runtimes) says EPERM, which no read
    // open of ours meets otherwise: openat then opens what openat2 would.
    const int refusal = errno;
    const int fallback = openat(parent, name, flags);
    if (refusal == ENOSYS || fallback >= 0) openat2_missing.store(true, std::memory_order_relaxed);
    return fallback;
  }
  return openat(parent, name, flags);
}

// Opens `name` relative to `parent` with `flags`, measuring nothing.
Open_outcome open_unmeasured(int parent, const char* name, int flags, int& fd, os_error& error) {
  fd = open_entry(parent, name, flags);
  if (fd >= 0) return Open_outcome::opened;
  error = last_errno();
  // O_NOFOLLOW refuses a link with ELOOP; O_DIRECTORY refuses anything but
  // a directory with ENOTDIR; openat2 refuses a mount over the entry with
  // EXDEV: something else took the entry's place. An entry gone since the
  // scan (removed, renamed) changed as much.
  return errno == ELOOP || errno == ENOTDIR || errno == ENOENT || errno == EXDEV ? Open_outcome::changed
                                                                                 : Open_outcome::failed;
}

// Opens `name` relative to `parent` with `flags`, then checks that it is of
// `kind` and has identity `expected`.
Open_outcome open_checked(int parent, const char* name, int flags, Entry_kind kind, const Identity& expected, int& fd,
                          struct statx& status, os_error& error) {
  if (const Open_outcome opened = open_unmeasured(parent, name, flags, fd, error); opened != Open_outcome::opened) {
    return opened;
  }
  if (!status_of_descriptor(fd, status)) {
    error = last_errno();
    ::close(fd);
    fd = -1;
    return Open_outcome::failed;
  }
  if (kind_of_descriptor(status) != kind || identity_of(status) != expected) {
    ::close(fd);
    fd = -1;
    return Open_outcome::changed;
  }
  return Open_outcome::opened;
}

}  // namespace

Entry_kind classify_entry(const struct statx& status, std::uint64_t listed_mount) {
  // A mount point (a bind mount of the same file system included) belongs to
  // another tree: the mount-root attribute tells it, and where the system
  // does not, a mount ID other than the listed directory's.
  if ((status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (status.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
    return Entry_kind::skipped;
  }
  if ((status.stx_mask & STATX_MNT_ID) && listed_mount != 0 && status.stx_mnt_id != listed_mount) {
    return Entry_kind::skipped;
  }
  return kind_of_descriptor(status);
}

bool needs_status(unsigned char listed_type) {
  // Links, FIFOs, sockets and devices are skipped on their listed type alone;
  // an entry listed without a type is measured like any other.
  return listed_type == DT_REG || listed_type == DT_DIR || listed_type == DT_UNKNOWN;
}

Dir::~Dir() {
  if (handle_ >= 0) ::close(fd_of(handle_));
}

void Dir::adopt(std::intptr_t handle, const Identity& identity) {
  if (handle_ >= 0) ::close(fd_of(handle_));
  handle_ = handle;
  identity_ = identity;
  unread_ = false;
}

bool duplicate_dir(const Dir& from, Dir& to) {
  const int fd = fcntl(fd_of(from.handle()), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  to.adopt(fd, from.identity());
  return true;
}

// An attribute is read and written through the file's own descriptor.
bool file_memo_needs_its_dir() { return false; }

bool on_rotational_disk(const Dir& dir) {
  struct stat status {};
  if (fstat(fd_of(dir.handle()), &status) != 0 || major(status.st_dev) == 0) return false;
  char device[64];
  std::snprintf(device, sizeof device, "/sys/dev/block/%u:%u", major(status.st_dev), minor(status.st_dev));
  // A partition has no queue of its own: its disk's is one level up.
  for (const char* queue : {"/queue/rotational", "/../queue/rotational"}) {
    const std::string path = std::string(device) + queue;
    std::FILE* const file = std::fopen(path.c_str(), "re");
    if (file == nullptr) continue;
    const int first = std::fgetc(file);
    std::fclose(file);
    return first == '1';
  }
  return false;
}

Open_outcome open_named_dir(const native_string& path, Dir& dir, os_error& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = last_errno();
    return Open_outcome::failed;
  }
  struct statx status {};
  if (!status_of_descriptor(fd, status)) {
    error = last_errno();
    ::close(fd);
    return Open_outcome::failed;
  }
  dir.adopt(fd, identity_of(status));
  dir.set_unread(true);
  return Open_outcome::opened;
}

Open_outcome open_dir_at(const Dir& parent, const native_string& name, const Identity& expected, Dir& dir,
                         os_error& error) {
  int fd = -1;
  struct statx status {};
  const Open_outcome outcome =
      open_checked(fd_of(parent.handle()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                   Entry_kind::directory, expected, fd, status, error);
  if (outcome == Open_outcome::opened) {
    dir.adopt(fd, expected);
    dir.set_unread(true);
  }
  return outcome;
}

bool list_dir(const Dir& dir, const std::function<void(native_string_view name, const Entry_status& status)>& on_entry,
              os_error& error) {
  // The entries come straight from the directory's own descriptor into a
  // buffer here: a directory stream would cost a duplicate descriptor and
  // four calls more for each directory. The listing starts from the
  // beginning whatever read the position before: a handle opened here and
  // not listed yet is there already, any other (a copy shares its
  // position) is sought there.
  const int dir_fd = fd_of(dir.handle());
  if (!dir.unread() && lseek(dir_fd, 0, SEEK_SET) != 0) {
    error = last_errno();
    return false;
  }
  dir.set_unread(false);
  alignas(dirent64) char buffer[32768];
  // A read error ends the listing like its end does; what was listed stays.
  for (ssize_t got; (got = getdents64(dir_fd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      dirent64 entry_head;
      std::memcpy(&entry_head, buffer + at, offsetof(dirent64, d_name));
      const char* const name = buffer + at + offsetof(dirent64, d_name);
      at += entry_head.d_reclen;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      Entry_status status;
      if (needs_status(entry_head.d_type)) {
        struct statx measured {};
        if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT, status_fields,
                  &measured) == 0) {
          status = entry_status_of(measured, classify_entry(measured, dir.identity().mount));
        } else {
          status.error = last_errno();
          // Gone since it was listed: nothing to say of it.
          if (status.error == ENOENT) continue;
        }
      }
      on_entry(native_string_view(name), status);
    }
  }
  return true;
}

namespace {

// The account database's entries are read into buffers that grow while the
// library asks for more room, up to this size.
constexpr std::size_t largest_account_buffer = std::size_t{1} << 20;

// Calls `lookup(buffer, size)`, a reentrant database lookup, with a buffer
// large enough; its error, ERANGE when none was.
template <typename Lookup>
int with_account_buffer(std::vector<char>& buffer, const Lookup& lookup) {
  for (;;) {
    const int error = lookup(buffer.data(), buffer.size());
    if (error != ERANGE || buffer.size() >= largest_account_buffer) return error;
    buffer.resize(buffer.size() * 2);
  }
}

// The name of account `user`; empty when the database has none.
std::string account_name(uid_t user) {
  std::vector<char> buffer(1024);
  passwd entry{};
  passwd* found = nullptr;
  const int error = with_account_buffer(
      buffer, [&](char* room, std::size_t size) { return getpwuid_r(user, &entry, room, size, &found); });
  return error == 0 && found != nullptr ? std::string(found->pw_name) : std::string();
}

// Whether the group database lists no member of `group` but account `name`;
// false for a group it does not know, or cannot tell of.
bool group_lists_only(gid_t group, const std::string& name) {
  std::vector<char> buffer(4096);
  struct group entry {};
  struct group* found = nullptr;
  const int error = with_account_buffer(
      buffer, [&](char* room, std::size_t size) { return getgrgid_r(group, &entry, room, size, &found); });
  if (error != 0 || found == nullptr) return false;
  for (char** member = found->gr_mem; *member != nullptr; ++member) {
    if (name.empty() || name != *member) return false;
  }
  return true;
}

// Whether no account but `user` has `group` as its primary group; false when
// the accounts cannot all be read.
bool primary_group_of_no_other(gid_t group, uid_t user) {
  std::vector<char> buffer(4096);
  setpwent();
  bool other = false;
  int error = 0;
  while (!other) {
    passwd entry{};
    passwd* found = nullptr;
    error = with_account_buffer(buffer,
                                [&](char* room, std::size_t size) { return getpwent_r(&entry, room, size, &found); });
    if (error != 0 || found == nullptr) break;
    other = found->pw_gid == group && found->pw_uid != user;
  }
  endpwent();
  // The walk ends with ENOENT once every account was read.
  return !other && error == ENOENT;
}

// Whether `group` holds no user but `user`: the group database lists no
// other member, and no other account has it as its primary group. What the
// database cannot tell counts as another user. Decided once for each group
// in a run, under a lock, for the accounts are walked from one shared
// position.
bool group_holds_only(gid_t group, uid_t user) {
  static std::mutex mutex;
  static std::unordered_map<gid_t, bool> decided;
  const std::lock_guard<std::mutex> lock(mutex);
  const auto known = decided.find(group);
  if (known != decided.end()) return known->second;
  const bool only = group_lists_only(group, account_name(user)) && primary_group_of_no_other(group, user);
  decided.emplace(group, only);
  return only;
}

// Whether open file `fd` has an access ACL, whose entries may let users
// write whom the permission bits do not show; true when that cannot be told.
bool has_access_acl(int fd) {
  if (fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0) return true;
  return errno != ENODATA && errno != ENOTSUP;
}

// Whether this run may read and write the memo of open file `fd` of
// `status`. Root's memo lies where only root may write: always. Anyone
// else's lies where every user who may write the file may write it too, so
// that a record is only as good as the least trusted of them: only a file
// the user owns that no other user may write, neither as others nor through
// a group that holds someone else or an ACL.
bool memo_trusted_for(int fd, const struct statx& status) {
  static const uid_t user = geteuid();
  if (user == 0) return true;
  if (status.stx_uid != user || (status.stx_mode & S_IWOTH) != 0) return false;
  if ((status.stx_mode & S_IWGRP) == 0) return true;
  return group_holds_only(status.stx_gid, user) && !has_access_acl(fd);
}

// Reading for a digest is no use of the file: root, who may, leaves its
// access time alone (anyone else may only for files they own).
int input_flags() {
  static const int no_access_time = geteuid() == 0 ? O_NOATIME : 0;
  return O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | no_access_time;
}

}  // namespace

Input_file::~Input_file() {
  if (handle_ >= 0) ::close(fd_of(handle_));
}

Open_outcome Input_file::open_at(const Dir& parent, const native_string& name, const Identity& expected) {
  int fd = -1;
  struct statx status {};
  const Open_outcome outcome =
      open_checked(fd_of(parent.handle()), name.c_str(), input_flags(), Entry_kind::file, expected, fd, status, error_);
  if (outcome != Open_outcome::opened) return outcome;
  handle_ = fd;
  parent_ = parent.handle();
  opened_status_ = entry_status_of(status, Entry_kind::file);
  memo_trusted_ = memo_trusted_for(fd, status);
  return outcome;
}

Open_outcome Input_file::open_unchecked_at(const Dir& parent, const native_string& name, const Identity&) {
  int fd = -1;
  const Open_outcome outcome = open_unmeasured(fd_of(parent.handle()), name.c_str(), input_flags(), fd, error_);
  if (outcome != Open_outcome::opened) return outcome;
  handle_ = fd;
  parent_ = parent.handle();
  opened_status_ = Entry_status{};
  memo_trusted_ = false;
  return outcome;
}

bool Input_file::status(Entry_status& status) {
  struct statx measured {};
  if (!status_of_descriptor(fd_of(handle_), measured)) {
    error_ = last_errno();
    return false;
  }
  status = entry_status_of(measured, kind_of_descriptor(measured));
  return true;
}

std::optional<std::uint64_t> Input_file::disk_position() const {
  // The request and room for the one extent asked for.
  alignas(fiemap) unsigned char request[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
  auto* const map = reinterpret_cast<fiemap*>(request);
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_extent_count = 1;
  if (ioctl(fd_of(handle_), FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return std::nullopt;
  const fiemap_extent& first = map->fm_extents[0];
  if ((first.fe_flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DATA_INLINE)) != 0) return std::nullopt;
  return first.fe_physical;
}

bool Input_file::read_at(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got, std::size_t enough) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t total = 0;
  while (total < count) {
    const std::size_t wanted = count - total;
    const ssize_t n = pread(fd_of(handle_), bytes + total, wanted, static_cast<off_t>(offset + total));
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = last_errno();
      return false;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < wanted && total >= enough) break;
  }
  got = total;
  return true;
}

bool identity_at_path(const native_string& path, Identity& identity) {
  struct statx status {};
  if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, status_fields, &status) != 0) return false;
  identity = identity_of(status);
  return true;
}

native_string memo_stream_path(const native_string& file_name, const char* stream_name) {
  return file_name + ":" + stream_name;
}

namespace {

// A run as root keeps its memo where only a process with CAP_SYS_ADMIN can
// write, so that no file owner can forge a digest root will trust.
// The attribute's name is made once for each of the two memos: a run reads
// the memo twice for most files.
const std::string& memo_attribute(const char* stream_name) {
  static const bool as_root = geteuid() == 0;
  const auto made = [](const char* name) { return std::string(as_root ? "trusted." : "user.") + name; };
  static const std::string partial = made("TWS_PART_SHA512");
  static const std::string full = made("TWS_FULL_SHA512");
  if (std::strcmp(stream_name, "TWS_PART_SHA512") == 0) return partial;
  if (std::strcmp(stream_name, "TWS_FULL_SHA512") == 0) return full;
  thread_local std::string other;
  other = made(stream_name);
  return other;
}

}  // namespace

bool read_memo(const Input_file& file, const char* stream_name, std::string& record) {
  const std::string& attribute = memo_attribute(stream_name);
  const int fd = fd_of(file.handle());
  char first[1024];
  ssize_t n = fgetxattr(fd, attribute.c_str(), first, sizeof first);
  if (n >= 0) {
    record.assign(first, static_cast<std::size_t>(n));
    return true;
  }
  if (errno != ERANGE) return false;
  // Longer than any record: read it whole, then keep what one read of 1,024
  // bytes would have given.
  const ssize_t full = fgetxattr(fd, attribute.c_str(), nullptr, 0);
  if (full < 0) return false;
  std::string buffer(static_cast<std::size_t>(full), '\0');
  n = fgetxattr(fd, attribute.c_str(), buffer.data(), buffer.size());
  if (n < 0) return false;
  buffer.resize(static_cast<std::size_t>(std::min<ssize_t>(n, 1024)));
  record = std::move(buffer);
  return true;
}

Memo_save write_memo(const Input_file& file, const char* stream_name, const std::string& record) {
  const std::string& attribute = memo_attribute(stream_name);
  if (fsetxattr(fd_of(file.handle()), attribute.c_str(), record.data(), record.size(), 0) == 0) {
    return Memo_save::stored;
  }
  switch (errno) {
    // No such attributes on this file system, or not on this file.
    case ENOTSUP:
    case EPERM:
    case EACCES:
    case EROFS:
      return Memo_save::refused;
    default:
      return Memo_save::write_failed;
  }
}

bool remove_memo(const Input_file& file, const char* stream_name, unsigned& removed, os_error& error) {
  static const bool as_root = geteuid() == 0;
  std::vector<std::string> names{memo_attribute(stream_name)};
  // Root clears the records runs by other users keep beside its own.
  if (as_root) names.push_back(std::string("user.") + stream_name);
  bool all_removed = true;
  for (const std::string& name : names) {
    if (fremovexattr(fd_of(file.handle()), name.c_str()) == 0) {
      ++removed;
    } else if (errno != ENODATA && errno != ENOTSUP) {
      if (all_removed) error = last_errno();
      all_removed = false;
    }
  }
  return all_removed;
}

std::optional<double> time_uncached_read(const Input_file& file, std::uint64_t offset) {
  // The probe's own descriptor, opened for it alone: O_DIRECT set on it
  // touches no other reader.
  const int fd = fd_of(file.handle());
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return std::nullopt;
  constexpr std::size_t size = 4096;
  const std::unique_ptr<void, decltype(&std::free)> buffer(std::aligned_alloc(size, size), &std::free);
  timespec start{};
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  ssize_t n = 0;
  do {
    n = pread(fd, buffer.get(), size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  clock_gettime(CLOCK_MONOTONIC, &end);
  fcntl(fd, F_SETFL, flags);
  if (n < 0) return std::nullopt;
  return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
}

}  // namespace platform
