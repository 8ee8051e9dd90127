// The two floors a twinseek run can be set against, on every core this
// process may run on:
//
//   limits sha512 BYTES|TREE [-j N]
//     SHA-512 (OpenSSL's, as twinseek digests a lone file) of BYTES bytes
//     (K, M, G: units of 1,024) in messages of 1 MiB, or of every regular
//     file of TREE as one message of its size, all from memory: the time no
//     run that digests those bytes one file at a time can beat. Then the
//     multi-buffer limit: the same bytes as messages of 1 MiB, as many as
//     every core's lanes take at once (N x 8 with AVX-512), each core
//     digesting a message a lane with twinseek's widest kernel.
//   limits meta TREE [-j N] [--runs N] [--drop-caches] [--memo-min-size SIZE] [--checked]
//     The walk a second run cannot avoid: list every directory, statx every
//     entry, open every regular file, read both memo attributes, close; the
//     best of RUNS (default 3) walks, after one untimed walk unless the page
//     cache is dropped before each. With --memo-min-size, the walk a second
//     run cannot avoid when no file under SIZE has a memo: such a file is
//     opened only when another file has its size, and then read (whole up to
//     4 KiB, else 512 bytes from each end), not digested; which sizes are
//     shared is learnt in an untimed walk before. With --checked, the same
//     walk with the checks and the digests no run may leave out: each file
//     opened measured again through its descriptor (is it the file listed?),
//     each file read measured once more after the reads (did it change?),
//     and what was read digested with SHA-512.
//
// The tree is walked as twinseek walks it: no dot-directories, no symbolic
// links, nothing on another file system.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/sha512_lanes.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

unsigned cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Runs body(worker) on `threads` threads and waits for them.
template <class Body>
void on_threads(unsigned threads, Body body) {
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(body, t);
  for (auto& thread : pool) thread.join();
}

struct File {
  std::string path;
  uint64_t size;
};

// What one walk saw.
struct Walk {
  std::atomic<uint64_t> dirs{0}, entries{0}, files{0}, opened{0}, attributes{0}, read{0}, bytes_read{0};
  std::mutex mutex;
  std::vector<File> found;  // filled when the walk collects instead of opening
};

const std::string memo_prefix = geteuid() == 0 ? "trusted." : "user.";
const std::string memo_names[2] = {memo_prefix + "TWS_PART_SHA512", memo_prefix + "TWS_FULL_SHA512"};

// Whether each file opened is measured through its descriptor, and each file
// read measured again and digested (--checked).
bool checked = false;

// Measures the open file, as a check that it is the one listed, or that it
// did not change while it was read.
void check(int fd) {
  struct statx info;
  statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME, &info);
}

// Opens one file as twinseek does and reads both memo records.
void read_memo(int dir_fd, const char* name, Walk& walk) {
  const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  walk.opened++;
  if (checked) check(fd);
  char record[1024];
  for (const auto& attribute : memo_names)
    if (fgetxattr(fd, attribute.c_str(), record, sizeof record) > 0) walk.attributes++;
  close(fd);
}

// Which files have no memo: those under `min_size` bytes; of them, a second
// run reads those whose size another file shares.
struct Small_files {
  uint64_t min_size = 0;
  std::unordered_set<uint64_t> shared_sizes;
};

// Opens one file that has no memo as twinseek does and reads what a second
// run must: the whole of a file up to 4 KiB, else both ends.
void read_small(int dir_fd, const char* name, uint64_t size, Walk& walk) {
  const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  walk.opened++;
  walk.read++;
  if (checked) check(fd);
  unsigned char buffer[4096];
  ssize_t got = 0;
  if (size <= sizeof buffer) {
    got = pread(fd, buffer, sizeof buffer, 0);
  } else {
    got = pread(fd, buffer, 512, 0);
    if (got >= 0) got += pread(fd, buffer + 512, 512, static_cast<off_t>(size - 512));
  }
  if (got > 0) walk.bytes_read += static_cast<uint64_t>(got);
  if (checked && got > 0) {
    check(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    EVP_Digest(buffer, static_cast<size_t>(got), digest, nullptr, EVP_sha512(), nullptr);
  }
  close(fd);
}

// Lists every directory below `top` over `threads` workers that share a
// queue of directories. Regular files are opened for their memo in place
// (or read, when `small` says they have none), or collected into walk.found
// when `collect`.
void walk_tree(const std::string& top, unsigned threads, bool collect, Walk& walk, const Small_files* small = nullptr) {
  struct stat root;
  if (stat(top.c_str(), &root) != 0) {
    std::perror(top.c_str());
    std::exit(1);
  }
  std::mutex mutex;
  std::condition_variable more;
  std::deque<std::string> queue{top};
  unsigned busy = 0;
  on_threads(threads, [&](unsigned) {
    std::vector<File> found;
    for (;;) {
      std::string dir;
      {
        std::unique_lock lock(mutex);
        more.wait(lock, [&] { return !queue.empty() || busy == 0; });
        if (queue.empty()) break;
        dir = std::move(queue.front());
        queue.pop_front();
        ++busy;
      }
      std::vector<std::string> subdirs;
      const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      DIR* stream = dir_fd < 0 ? nullptr : fdopendir(dir_fd);
      if (stream) {
        walk.dirs++;
        while (const dirent* entry = readdir(stream)) {
          const char* name = entry->d_name;
          if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
          walk.entries++;
          struct statx info;
          if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME,
                    &info) != 0)
            continue;
          if (S_ISDIR(info.stx_mode)) {
            if (name[0] != '.' && makedev(info.stx_dev_major, info.stx_dev_minor) == root.st_dev)
              subdirs.push_back(dir + "/" + name);
          } else if (S_ISREG(info.stx_mode)) {
            walk.files++;
            if (collect)
              found.push_back({dir + "/" + name, info.stx_size});
            else if (small == nullptr || info.stx_size >= small->min_size)
              read_memo(dir_fd, name, walk);
            else if (info.stx_size > 0 && small->shared_sizes.count(info.stx_size))
              read_small(dir_fd, name, info.stx_size, walk);
          }
        }
        closedir(stream);
      } else if (dir_fd >= 0) {
        close(dir_fd);
      }
      std::lock_guard lock(mutex);
      for (auto& d : subdirs) queue.push_back(std::move(d));
      --busy;
      more.notify_all();
    }
    std::lock_guard lock(walk.mutex);
    for (auto& file : found) walk.found.push_back(std::move(file));
  });
}

// The files whose size another nonempty file shares.
std::vector<File> sharing_size(const std::vector<File>& files) {
  std::unordered_map<uint64_t, unsigned> count;
  for (const auto& file : files) count[file.size]++;
  std::vector<File> shared;
  for (const auto& file : files)
    if (file.size > 0 && count[file.size] > 1) shared.push_back(file);
  return shared;
}

// What the messages are read from.
const std::vector<unsigned char>& message_bytes() {
  static const std::vector<unsigned char> buffer = [] {
    std::vector<unsigned char> bytes(16 << 20);
    uint64_t x = 88172645463325252ull;  // xorshift: bytes no compressor or cache trick helps
    for (auto& b : bytes) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<unsigned char>(x);
    }
    return bytes;
  }();
  return buffer;
}

// Digests one message per entry of `sizes` from a buffer in memory and
// returns the seconds taken.
double digest_all(const std::vector<uint64_t>& sizes, unsigned threads) {
  const std::vector<unsigned char>& buffer = message_bytes();
  constexpr uint64_t block = 1 << 20;  // one update per MiB, as a reader of 1 MiB blocks would
  std::atomic<size_t> next{0};
  const auto start = Clock::now();
  on_threads(threads, [&](unsigned worker) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    uint64_t offset = worker * (buffer.size() / threads);
    for (size_t i; (i = next++) < sizes.size();) {
      EVP_DigestInit_ex(context, EVP_sha512(), nullptr);
      for (uint64_t left = sizes[i]; left > 0;) {
        const uint64_t n = std::min({left, block, buffer.size() - offset});
        EVP_DigestUpdate(context, buffer.data() + offset, n);
        left -= n;
        offset = (offset + n) % buffer.size();
      }
      EVP_DigestFinal_ex(context, digest, &length);
    }
    EVP_MD_CTX_free(context);
  });
  return seconds_since(start);
}

// Prints one limit line for `sizes`, the best of three rounds.
void sha512_line(const char* what, const std::vector<uint64_t>& sizes, unsigned threads) {
  uint64_t bytes = 0;
  for (auto s : sizes) bytes += s;
  double best = 1e30;
  for (int round = 0; round < 3; ++round) best = std::min(best, digest_all(sizes, threads));
  std::printf("SHA-512 limit%s: %.3f GB in %zu messages on %u cores: %.3f s (%.2f GB/s)\n", what, bytes / 1e9,
              sizes.size(), threads, best, bytes / 1e9 / best);
}

// Digests `count` messages of 1 MiB from memory with `kernel`, a message a
// lane, each core's lanes taking the next message as one ends; the seconds.
double digest_in_lanes(const platform::Sha512_kernel& kernel, size_t count, unsigned threads) {
  constexpr size_t message = 1 << 20;
  const std::vector<unsigned char>& buffer = message_bytes();
  std::atomic<size_t> next{0};
  const auto start = Clock::now();
  on_threads(threads, [&](unsigned worker) {
    platform::Sha512_lanes lanes(kernel);
    std::vector<bool> holding(lanes.count());
    size_t offset = worker * (buffer.size() / threads);
    for (;;) {
      for (size_t lane = 0; lane < lanes.count(); ++lane) {
        if (holding[lane] && !lanes.finished(lane)) continue;
        if (holding[lane]) lanes.take_digest(lane);
        holding[lane] = next++ < count;
        if (!holding[lane]) continue;
        lanes.start(lane);
        offset = (offset + message) % (buffer.size() - message);
        lanes.add(lane, buffer.data() + offset, message, true);
      }
      if (std::none_of(holding.begin(), holding.end(), [](bool held) { return held; })) break;
      lanes.run();
    }
  });
  return seconds_since(start);
}

// Prints the multi-buffer limit line for `bytes` in messages of 1 MiB, as
// many as all the lanes take (at least), the best of three rounds.
void lanes_line(uint64_t bytes, unsigned threads) {
  const platform::Sha512_kernel* const kernel = platform::sha512_widest_kernel();
  if (kernel == nullptr) {
    std::printf("SHA-512 multi-buffer limit: none (the processor runs no vector kernel)\n");
    return;
  }
  const size_t all_lanes = kernel->lanes * threads;
  const size_t count = std::max<size_t>(1, (bytes + (1 << 20) - 1) >> 20);
  const size_t messages = (count + all_lanes - 1) / all_lanes * all_lanes;
  double best = 1e30;
  for (int round = 0; round < 3; ++round) best = std::min(best, digest_in_lanes(*kernel, messages, threads));
  const double gigabytes = messages * double(1 << 20) / 1e9;
  std::printf(
      "SHA-512 multi-buffer limit (%s, %zu lanes): %.3f GB in %zu messages of 1 MiB on %u cores: "
      "%.3f s (%.2f GB/s)\n",
      kernel->name, kernel->lanes, gigabytes, messages, threads, best, gigabytes / best);
}

bool parse_bytes(const std::string& text, uint64_t& bytes) {
  char* end = nullptr;
  bytes = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str()) return false;
  const std::string unit = end;
  const uint64_t scale = unit == "" ? 1 : unit == "K" ? 1 << 10 : unit == "M" ? 1 << 20 : unit == "G" ? 1 << 30 : 0;
  bytes *= scale;
  return scale != 0;
}

void drop_caches() {
  sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

int usage() {
  std::fprintf(stderr,
               "usage: limits sha512 BYTES|TREE [-j N]\n"
               "       limits meta TREE [-j N] [--runs N] [--drop-caches] [--memo-min-size SIZE] [--checked]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1], target = argv[2];
  unsigned threads = cores(), runs = 3;
  bool drop = false;
  std::optional<uint64_t> memo_min_size;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--memo-min-size" && i + 1 < argc) {
      uint64_t size = 0;
      if (!parse_bytes(argv[++i], size)) return usage();
      memo_min_size = size;
    } else if (arg == "-j" && i + 1 < argc)
      threads = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--drop-caches")
      drop = true;
    else if (arg == "--checked")
      checked = true;
    else
      return usage();
  }

  if (mode == "sha512") {
    uint64_t bytes = 0;
    if (parse_bytes(target, bytes)) {
      std::vector<uint64_t> sizes(bytes >> 20, 1 << 20);
      if (bytes % (1 << 20)) sizes.push_back(bytes % (1 << 20));
      sha512_line("", sizes, threads);
      lanes_line(bytes, threads);
      return 0;
    }
    Walk walk;
    walk_tree(target, threads, true, walk);
    std::vector<uint64_t> all, shared;
    for (const auto& file : walk.found) all.push_back(file.size);
    for (const auto& file : sharing_size(walk.found)) shared.push_back(file.size);
    sha512_line(" (every file)", all, threads);
    sha512_line(" (files sharing their size)", shared, threads);
    uint64_t shared_bytes = 0;
    for (auto size : shared) shared_bytes += size;
    lanes_line(shared_bytes, threads);
    return 0;
  }
  if (mode != "meta") return usage();

  std::optional<Small_files> small;
  if (memo_min_size) {
    small.emplace();
    small->min_size = *memo_min_size;
    Walk sizes;
    walk_tree(target, threads, true, sizes);
    for (const auto& file : sharing_size(sizes.found)) small->shared_sizes.insert(file.size);
  }
  double best = 1e30;
  Walk last;
  // A warm-cache measurement starts after one untimed walk.
  for (unsigned run = drop ? 1 : 0; run <= runs; ++run) {
    if (drop) drop_caches();
    Walk walk;
    const auto start = Clock::now();
    walk_tree(target, threads, false, walk, small ? &*small : nullptr);
    const double took = seconds_since(start);
    if (run > 0) best = std::min(best, took);
    last.dirs = walk.dirs.load(), last.entries = walk.entries.load(), last.files = walk.files.load();
    last.opened = walk.opened.load(), last.attributes = walk.attributes.load();
    last.read = walk.read.load(), last.bytes_read = walk.bytes_read.load();
  }
  if (small) {
    std::printf(
        "metadata limit%s%s, no memo under %llu bytes: %llu directories, %llu entries, %llu of %llu files "
        "opened, %llu memo records found, %llu files read (%.1f MB), on %u cores: %.3f s (best of %u)\n",
        checked ? " with checks" : "", drop ? " (cold cache)" : "", (unsigned long long)small->min_size,
        (unsigned long long)last.dirs, (unsigned long long)last.entries, (unsigned long long)last.opened,
        (unsigned long long)last.files, (unsigned long long)last.attributes, (unsigned long long)last.read,
        last.bytes_read / 1e6, threads, best, runs);
    return 0;
  }
  std::printf(
      "metadata limit%s%s: %llu directories, %llu entries, %llu of %llu files opened, "
      "%llu memo records found, on %u cores: %.3f s (best of %u)\n",
      checked ? " with checks" : "", drop ? " (cold cache)" : "", (unsigned long long)last.dirs,
      (unsigned long long)last.entries, (unsigned long long)last.opened, (unsigned long long)last.files,
      (unsigned long long)last.attributes, threads, best, runs);
  return 0;
}
