// The scan: what enters the tree, the directory sizes, and what the scan says
// about directories it cannot enter or list. scan_tree() is run on a starting
// directory as the pipeline runs it; the deep trees and the findings made from
// a scanned tree go through the built program.
#include "scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using Sizes = std::map<std::string, std::uint64_t>;

// A starting directory under a root, scanned as the pipeline scans it. The
// nodes go with the object.
class Scanned_tree {
 public:
  explicit Scanned_tree(const std::string& start_dir, unsigned workers = 1) {
    start_ = new Node(&index_.root(), start_dir);
    kept_ = scan_tree(*start_, workers, {}, &records_);
    index_.root().add_child(start_);
  }
  Scanned_tree(const Scanned_tree&) = delete;
  Scanned_tree& operator=(const Scanned_tree&) = delete;

  bool kept() const { return kept_; }
  const Node& start() const { return *start_; }

  // The full name and size of the starting directory and of every node below
  // it; checks on the way that the nodes are linked and named as the scan
  // makes them, and that the scan counted them all.
  Sizes sizes() const {
    Sizes found;
    gather(*start_, found);
    if (kept_) {
      EXPECT_EQ(found.size(), records_);
    }
    return found;
  }

 private:
  static void gather(const Node& node, Sizes& found) {
    EXPECT_TRUE(found.emplace(node.get_full_name(), node.size).second) << node.get_full_name();
    if (!node.is_dir) {
      EXPECT_TRUE(node.children().empty()) << node.get_full_name();
    }
    for (const Node* child : node.children()) {
      EXPECT_EQ(child->parent, &node);
      if (child->is_dir) {
        const std::string own = child->dir_name();
        EXPECT_EQ(own.compare(0, node.dir_name().size(), node.dir_name()), 0) << own;
        EXPECT_EQ(own.back(), '/');
        EXPECT_TRUE(child->file_name().empty());
      } else {
        EXPECT_EQ(child->dir_name(), node.dir_name());
      }
      gather(*child, found);
    }
  }

  // Frees every node without recursion: the trees of the deep cases are
  // thousands of levels deep.
  Index index_;
  Node* start_ = nullptr;
  bool kept_ = false;
  std::size_t records_ = 0;
};

// What a scan of `start` must find when it keeps exactly `files` (relative
// names and sizes): every file, and every directory on their way with the sum
// of what lies below it. `empty_dirs` are kept directories that hold nothing.
Sizes expected_sizes(const std::string& start, const std::map<std::string, std::uint64_t>& files,
                     const std::vector<std::string>& empty_dirs = {}) {
  Sizes expected{{start, 0}};
  for (const std::string& dir : empty_dirs) expected.emplace(start + dir, 0);
  for (const auto& [relative, size] : files) {
    expected[start + relative] = size;
    expected[start] += size;
    for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
      expected[start + relative.substr(0, slash + 1)] += size;
    }
  }
  return expected;
}

TEST(Scan, DirectorySizesAreTheSumsOfWhatTheyHold) {
  Temp_dir dir;
  const std::map<std::string, std::uint64_t> files{
      {"top", 1},        {"a/x", 100},       {"a/y", 2500},     {"a/b/z", 7},
      {"a/b/c/w", 4097}, {"a/b/c/empty", 0}, {"a/b2/v", 65536}, {"d/e/f/g/h", 12345},
  };
  for (const auto& [relative, size] : files) dir.write(relative, random_bytes(size, static_cast<unsigned>(size)));
  dir.make_dir("d/e/nothing");

  Captured_console console;
  const Scanned_tree tree(dir.path());
  EXPECT_TRUE(tree.kept());
  EXPECT_EQ(tree.sizes(), expected_sizes(dir.path(), files, {"d/e/nothing/"}));
  EXPECT_EQ(tree.start().size, 1 + 100 + 2500 + 7 + 4097 + 65536 + 12345);
  EXPECT_EQ(console.err(), "");
  EXPECT_EQ(console.out(), "");
}

TEST(Scan, EveryDirectorySizeOfAHundredThousandFilesIsExact) {
  // 100,000 files of 0 to 199 bytes in a tree 4 levels deep and 10 wide.
  Temp_dir dir;
  std::map<std::string, std::uint64_t> files;
  for (unsigned i = 0; i < 100000; ++i) {
    std::string relative = "d";
    relative += std::to_string(i % 10);
    relative += "/e";
    relative += std::to_string(i / 10 % 10);
    relative += "/f";
    relative += std::to_string(i / 100 % 10);
    relative += "/file";
    relative += std::to_string(i);
    files.emplace(relative, (i * 7919) % 200);
  }
  const std::string content(200, 'x');
  for (const auto& [relative, size] : files) {
    const std::string parent = relative.substr(0, relative.rfind('/'));
    if (!std::filesystem::exists(dir / parent)) dir.make_dir(parent);
    const int fd = open((dir / relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), size), static_cast<ssize_t>(size));
    close(fd);
  }

  Captured_console console;
  const Scanned_tree tree(dir.path());
  EXPECT_TRUE(tree.kept());
  const Sizes found = tree.sizes();
  EXPECT_EQ(found.size(), files.size() + 1 + 10 + 100 + 1000);
  EXPECT_EQ(found, expected_sizes(dir.path(), files));
  EXPECT_EQ(console.err(), "");
}

// Holds a FIFO open for reading and writing, so that opening it does not
// block: a scan that took it for a file would list it instead of hanging.
class Open_fifo {
 public:
  explicit Open_fifo(const std::string& path) {
    if (mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error("cannot open the FIFO");
  }
  ~Open_fifo() { close(fd_); }

 private:
  int fd_ = -1;
};

// A unix socket bound to a path for the life of the object.
class Bound_socket {
 public:
  explicit Bound_socket(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof(address.sun_path)) throw std::runtime_error("cannot make a socket");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("cannot bind the socket");
    }
  }
  ~Bound_socket() { close(fd_); }

 private:
  int fd_ = -1;
};

// Links, dot-directories, FIFOs and sockets beside the regular files and
// directories that stay: a dot-file, an empty file, names that are not UTF-8.
void make_mixed_tree(const Temp_dir& dir) {
  dir.write("real.bin", random_bytes(3000, 1));
  dir.write("sub/s1", random_bytes(1500, 2));
  dir.write("sub/s2", random_bytes(1600, 3));
  dir.write(".git/objects/copy.bin", random_bytes(3000, 1));
  dir.write(".dotfile", random_bytes(800, 4));
  dir.write("plain", random_bytes(800, 4));
  dir.write("\xff\xfe/n\x80.bin", random_bytes(900, 5));
  dir.write("e\xe9.bin", random_bytes(900, 5));
  dir.write("empty1", "");
  dir.write("empty2", "");
  if (symlink("real.bin", (dir / "link_file").c_str()) != 0 || symlink("sub", (dir / "link_dir").c_str()) != 0 ||
      symlink("nowhere", (dir / "dangling").c_str()) != 0 ||
      symlink(dir.path().c_str(), (dir / "sub/link_up").c_str()) != 0) {
    throw std::runtime_error("symlink failed");
  }
}

const std::map<std::string, std::uint64_t> mixed_tree_kept{
    {"real.bin", 3000},          {"sub/s1", 1500}, {"sub/s2", 1600},
    {".dotfile", 800},           {"plain", 800},   {"e\xe9.bin", 900},
    {"\xff\xfe/n\x80.bin", 900}, {"empty1", 0},    {"empty2", 0},
};

TEST(Scan, KeepsRegularFilesAndDirectoriesOnly) {
  Temp_dir dir;
  make_mixed_tree(dir);
  const Open_fifo fifo(dir / "fifo");
  const Bound_socket socket(dir / "socket");

  Captured_console console;
  const Scanned_tree tree(dir.path());
  EXPECT_TRUE(tree.kept());
  EXPECT_EQ(tree.sizes(), expected_sizes(dir.path(), mixed_tree_kept));
  EXPECT_EQ(console.err(), "");
}

TEST(ScanEndToEnd, FindingsComeFromKeptEntriesOnlyAndNamesStayByteForByte) {
  if (under_wine()) GTEST_SKIP() << "Wine cannot pass FIFOs, sockets or names that are not UTF-8 through";
  // Followed links or a scanned .git would add findings of their own here.
  // Names keep their bytes, but for a byte of a C1 control, which a
  // terminal could act on.
  Temp_dir dir;
  make_mixed_tree(dir);
  const Open_fifo fifo(dir / "fifo");
  const Bound_socket socket(dir / "socket");
  const std::string base = dir.real_path();

  const Run_result run = run_twinseek({base}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"),
            "* results:\n"
            "* equal files (size 900)\n" +
                base + "e\xe9.bin\n" + base + "\xff\xfe/n\\x80.bin\n\n" + "* equal files (size 800)\n" + base +
                ".dotfile\n" + base + "plain\n\n");
}

TEST(ScanEndToEnd, DotDirectoriesAreSkippedAndDotFilesKept) {
  Temp_dir dir;
  const std::string base = dir.real_path();
  dir.write("start/real.bin", random_bytes(3000, 1));
  dir.write("start/.git/objects/copy.bin", random_bytes(3000, 1));
  dir.write("start/.dotfile", random_bytes(800, 4));
  dir.write("start/plain", random_bytes(800, 4));
  const Run_result run = run_twinseek({"start"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"),
            report_bytes("* results:\n* equal files (size 800)\n" +
                         shown_lines({base + "start/.dotfile", base + "start/plain"}) + "\n"));
}

TEST(ScanEndToEnd, NamesBeyondTheBasicPlaneAreReportedByCodeUnit) {
  // U+1F600 in a file name and a directory name, and U+00E9 beside it. The
  // file system holds their UTF-8 bytes. Natively the report keeps those
  // bytes; on Windows each UTF-16 code unit is converted on its own, so the
  // surrogates D83D and DE00 take three bytes each.
  const std::string smiley = "\xF0\x9F\x98\x80";
  const std::string shown_smiley = under_wine() ? "\xED\xA0\xBD\xED\xB8\x80" : smiley;
  Temp_dir dir;
  const std::string base = dir.real_path();
  const std::string start = "start" + smiley + "/";
  const std::string picture = random_bytes(3000, 1);
  dir.write(start + smiley + ".bin", picture);
  dir.write(start + "sub/plain.bin", picture);
  dir.write(start + "e\xC3\xA9/" + smiley + "dir/x.bin", random_bytes(2000, 2));
  dir.write(start + "other/x.bin", random_bytes(2000, 2));

  const Run_result run = run_twinseek({"start" + smiley}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The console is UTF-16 on Windows: a surrogate pair there is the
  // character itself.
  EXPECT_EQ(after_banner(run.out), console_of_run(shown_lines({base + start})));
  // The report's bytes, from paths with the name's own bytes.
  std::string expected = report_bytes(
      "* results:\n"
      "* equal files (size ~3k)\n" +
      shown_lines({base + start + "sub/plain.bin", base + start + smiley + ".bin"}) +
      "\n"
      "* equal directories (size ~2k)\n" +
      shown_lines({base + start + "e\xC3\xA9/" + smiley + "dir/", base + start + "other/"}) + "\n");
  for (std::size_t at = expected.find(smiley); at != std::string::npos; at = expected.find(smiley, at)) {
    expected.replace(at, smiley.size(), shown_smiley);
    at += shown_smiley.size();
  }
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"), expected);
}

TEST(ScanEndToEnd, DirectoryLinksAreSkipped) {
  // Followed, the link to sub/ would make an equal directory of it, and the
  // link up would scan the tree again below sub/. Left out, the link up makes
  // sub/ a directory that was not wholly compared.
  Temp_dir dir;
  const std::string base = dir.real_path();
  dir.write("start/sub/s1", random_bytes(1500, 1));
  dir.write("start/sub/s2", random_bytes(1600, 2));
  dir.write("start/alone", random_bytes(1700, 3));
  ASSERT_EQ(symlink("sub", (dir / "start/link_dir").c_str()), 0);
  ASSERT_EQ(symlink("..", (dir / "start/sub/link_up").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "start/dangling").c_str()), 0);
  const Run_result run = run_twinseek({"start"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"), report_bytes("* results:\n"));
  // A real copy of sub/ holds the same files, and only those are equal: the
  // link to sub/ stays out of the findings, and sub/ with its link up is not
  // the copy's equal.
  dir.write("start/copy/s1", random_bytes(1500, 1));
  dir.write("start/copy/s2", random_bytes(1600, 2));
  const Run_result again = run_twinseek({"start"}, dir.path());
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"),
            report_bytes("* results:\n* equal files (size ~1k)\n" +
                         shown_lines({base + "start/copy/s2", base + "start/sub/s2"}) + "\n* equal files (size ~1k)\n" +
                         shown_lines({base + "start/copy/s1", base + "start/sub/s1"}) + "\n"));
}

TEST(ScanEndToEnd, FileLinksAreSkipped) {
  if (under_wine()) {
    GTEST_SKIP() << "Wine lists a symbolic link to a file as a plain file, without the reparse-point attribute";
  }
  Temp_dir dir;
  dir.write("start/real.bin", random_bytes(3000, 1));
  ASSERT_EQ(symlink("real.bin", (dir / "start/link.bin").c_str()), 0);
  const Run_result run = run_twinseek({"start"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"), report_bytes("* results:\n"));
}

TEST(ScanEndToEnd, UnlistableDirectoryIsNamedAndLeftOut) {
  if (under_wine()) GTEST_SKIP() << "Wine's prefix belongs to root, so the run cannot drop to another user";
  Temp_dir dir;
  const std::string base = dir.real_path();
  const std::string content = random_bytes(100, 1);
  dir.write("start/kept.bin", content);
  dir.write("start/copy.bin", content);
  dir.write("start/unlistable/inside.bin", content);
  open_to_everyone(dir);
  // Entered, but not listed.
  ASSERT_EQ(chmod((dir / "start/unlistable").c_str(), 0300), 0);
  const Run_result run = run_twinseek_under(unprivileged(), {"start"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, listing_failure_line(base + "start/unlistable/", "Permission denied", 5));
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"),
            report_bytes("* results:\n* equal files (size 100)\n" +
                         shown_lines({base + "start/copy.bin", base + "start/kept.bin"}) + "\n"));
}

TEST(Scan, SizeAbove4GiBIsExact) {
  Temp_dir dir;
  const std::uint64_t big = (std::uint64_t{5} << 30) + 12345;
  dir.write("big/sparse", "");
  ASSERT_EQ(truncate((dir / "big/sparse").c_str(), static_cast<off_t>(big)), 0);
  dir.write("big/small", random_bytes(10, 1));
  dir.write("other", random_bytes(20, 2));

  Captured_console console;
  const Scanned_tree tree(dir.path());
  EXPECT_EQ(tree.sizes(), expected_sizes(dir.path(), {{"big/sparse", big}, {"big/small", 10}, {"other", 20}}));
  EXPECT_EQ(tree.start().size, big + 30);
  EXPECT_EQ(console.err(), "");
}

TEST(Scan, StartingDirectoryThatCannotBeEnteredIsReported) {
  struct Case {
    std::string start;
    bool kept;
    std::string err;
  };
  Temp_dir dir;
  dir.make_dir("empty");
  dir.write("plain.txt", "text");
  const Case cases[] = {
      {dir / "missing/", false, "cannot change directory to [" + dir / "missing/]\nNo such file or directory\n"},
      {dir / "plain.txt/", false, "cannot change directory to [" + dir / "plain.txt/]\nNot a directory\n"},
      // Nothing but "." and "..": kept, empty.
      {dir / "empty/", true, ""},
  };
  for (const Case& c : cases) {
    Captured_console console;
    const Scanned_tree tree(c.start);
    EXPECT_EQ(tree.kept(), c.kept) << c.start;
    EXPECT_EQ(console.err(), c.err) << c.start;
    EXPECT_EQ(tree.sizes(), (Sizes{{c.start, 0}})) << c.start;
  }
}

TEST(Scan, EntriesTheUserMayNotReachAreNamedAndLeftOut) {
  struct Case {
    std::string name;
    bool is_dir;
    mode_t mode;
    // What the scan says; % stands for the temporary directory.
    std::string err;
    bool kept;
  };
  const Case cases[] = {
      {"locked", true, 0000, "opendir() failed for %locked/: Permission denied\n", false},
      {"unlistable", true, 0333, "opendir() failed for %unlistable/: Permission denied\n", false},
      // Listed, but no entry of it can be measured.
      {"unsearchable", true, 0444, "fstatat() failed for %unsearchable/inside.txt: Permission denied\n", true},
      // A file is only measured by the scan; whether it can be read shows
      // when its digest is needed.
      {"secret", false, 0000, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Temp_dir dir;
    dir.write("kept.txt", "12345");
    if (c.is_dir) {
      dir.write(c.name + "/inside.txt", random_bytes(100, 1));
    } else {
      dir.write(c.name, random_bytes(100, 1));
    }
    open_to_everyone(dir);
    ASSERT_EQ(chmod((dir / c.name).c_str(), c.mode), 0);
    EXPECT_TRUE(passes_as_unprivileged([&] {
      Captured_console console;
      const Scanned_tree tree(dir.path());
      EXPECT_TRUE(tree.kept());
      std::string err = c.err;
      if (const auto mark = err.find('%'); mark != std::string::npos) err.replace(mark, 1, dir.path());
      EXPECT_EQ(console.err(), err);
      Sizes expected = expected_sizes(dir.path(), {{"kept.txt", 5}});
      if (c.kept) {
        expected = c.is_dir ? expected_sizes(dir.path(), {{"kept.txt", 5}}, {c.name + "/"})
                            : expected_sizes(dir.path(), {{"kept.txt", 5}, {c.name, 100}});
      }
      EXPECT_EQ(tree.sizes(), expected);
      // Something was left out below the starting directory: it was not
      // wholly scanned.
      EXPECT_EQ(tree.start().incomplete, c.is_dir);
    }));
  }
}

// Every node below `node` in the order of the tree (children in their order),
// with its size and whether it was wholly scanned.
std::string shape_of(const Node& node) {
  std::string shape;
  std::vector<const Node*> pending{&node};
  while (!pending.empty()) {
    const Node& at = *pending.back();
    pending.pop_back();
    shape += at.get_full_name();
    shape += ' ';
    shape += std::to_string(at.size);
    shape += at.incomplete ? " incomplete\n" : "\n";
    pending.insert(pending.end(), at.children().rbegin(), at.children().rend());
  }
  return shape;
}

TEST(Scan, AnyNumberOfWorkersMakesTheSameTreeAndSaysTheSame) {
  Temp_dir dir;
  // Directories three levels deep, with files, and among them some that
  // cannot be listed or measured, a dot-directory and a link.
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 5; ++b) {
      for (int c = 0; c < 3; ++c) {
        char path[32];
        for (int i = 0; i <= c; ++i) {
          std::snprintf(path, sizeof path, "d%d/e%d/f%d/x%d", a, b, c, i);
          dir.write(path, random_bytes(static_cast<std::size_t>(10 * (a + b + i)), static_cast<unsigned>(i)));
        }
      }
    }
  }
  dir.write("d1/.hidden/x", "x");
  ASSERT_EQ(symlink("../d2", (dir / "d1/link").c_str()), 0);
  open_to_everyone(dir);
  ASSERT_EQ(chmod((dir / "d0/e1/").c_str(), 0000), 0);
  ASSERT_EQ(chmod((dir / "d2/e3/f1/").c_str(), 0333), 0);
  ASSERT_EQ(chmod((dir / "d3/").c_str(), 0444), 0);
  ASSERT_EQ(chmod((dir / "d4/e0/f2/").c_str(), 0000), 0);
  EXPECT_TRUE(passes_as_unprivileged([&] {
    std::string one_shape;
    std::string one_said;
    for (const unsigned workers : {1u, 2u, 4u, 16u}) {
      Captured_console console;
      const Scanned_tree tree(dir.path(), workers);
      EXPECT_TRUE(tree.kept());
      if (workers == 1) {
        one_shape = shape_of(tree.start());
        one_said = console.err();
        // Each failure is said once: three directories that cannot be
        // listed, and the five entries of d3/ that cannot be measured.
        EXPECT_EQ(std::count(one_said.begin(), one_said.end(), '\n'), 3 + 5) << one_said;
        continue;
      }
      EXPECT_EQ(shape_of(tree.start()), one_shape) << workers;
      EXPECT_EQ(console.err(), one_said) << workers;
    }
  }));
}

// Builds a chain of `levels` directories named "d" below `top` through
// descriptors, as a path this deep cannot be named in one piece, and places
// each of `files` (level -> name) with `content` in the directory of that
// level (level 0 is `top`). Removes the chain again when the object goes.
class Directory_chain {
 public:
  Directory_chain(const std::string& top, int levels, const std::map<int, std::string>& files,
                  const std::string& content)
      : top_(top), levels_(levels) {
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0;; ++level) {
      if (fd < 0) throw std::runtime_error("cannot open a level of the chain");
      if (const auto file = files.find(level); file != files.end()) write_at(fd, file->second, content);
      if (level == levels) break;
      if (mkdirat(fd, "d", 0755) != 0) throw std::runtime_error("mkdirat failed");
      const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = next;
    }
    close(fd);
  }

  ~Directory_chain() {
    // Down to the bottom, then up through "..", emptying each level; one
    // descriptor at a time.
    int fd = open(top_.c_str(), O_RDONLY | O_DIRECTORY);
    int depth = 0;
    while (fd >= 0 && depth < levels_) {
      const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
      if (next < 0) break;
      close(fd);
      fd = next;
      ++depth;
    }
    while (fd >= 0) {
      remove_files_at(fd);
      if (depth == 0) break;
      const int up = openat(fd, "..", O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = up;
      --depth;
      if (fd >= 0) unlinkat(fd, "d", AT_REMOVEDIR);
    }
    if (fd >= 0) close(fd);
  }

 private:
  static void write_at(int dir_fd, const std::string& name, const std::string& content) {
    const int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      throw std::runtime_error("cannot write " + name);
    }
    close(fd);
  }

  static void remove_files_at(int dir_fd) {
    DIR* listing = fdopendir(dup(dir_fd));
    if (listing == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
      if (entry->d_type != DT_DIR) names.emplace_back(entry->d_name);
    }
    closedir(listing);
    for (const std::string& name : names) unlinkat(dir_fd, name.c_str(), 0);
  }

  std::string top_;
  int levels_;
};

std::string repeat(const std::string& text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}

TEST(ScanEndToEnd, DeepTreeIsScannedToTheBottomWithFewDescriptors) {
  if (under_wine()) GTEST_SKIP() << "a scan 1,500 levels deep takes minutes under Wine";
  Temp_dir dir;
  const std::string base = dir.real_path();
  const std::string content = random_bytes(777, 7);
  dir.write("start/top.bin", content);
  const Directory_chain chain(dir / "start", 1500, {{1500, "low.bin"}}, content);
  // Deeper than the hard limit of open descriptors: a scan that kept one open
  // per level would run out. Two workers, whatever the processors, fit the
  // limit without being cut down.
  const Run_result run = run_twinseek_under({"prlimit", "--nofile=1024:1024", "--"}, {"-j", "2", "start"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"), "* results:\n* equal files (size 777)\n" + base + "start/" +
                                                         repeat("d/", 1500) + "low.bin\n" + base + "start/top.bin\n\n");
}

TEST(ScanEndToEnd, TreeDeeperThanThePathLimitIsScannedWhole) {
  if (under_wine()) GTEST_SKIP() << "Wine's own path limits differ";
  Temp_dir dir;
  const std::string start = std::filesystem::canonical(dir.path()).string() + "/start/";
  // Past the first level whose full path the system would refuse.
  int refused = 0;
  while (start.size() + 2 * static_cast<std::size_t>(refused) < PATH_MAX) ++refused;
  const int levels = refused + 50;
  const std::string content = random_bytes(777, 7);
  dir.write("start/top.bin", content);
  const Directory_chain chain(dir / "start", levels, {{refused - 1, "mid.bin"}, {levels, "low.bin"}}, content);

  const Run_result run = run_twinseek({"start"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"),
            "* results:\n* common files in directories (~2k)\n** directories:\n" + start + "\n" + start +
                repeat("d/", refused - 1) + "\n" + start + repeat("d/", levels) +
                "\n** files:\nlow.bin\nmid.bin\ntop.bin\n\n");
}

// The words that run a command in a private mount namespace after `setup`
// (a shell command run in the test's directory, $0).
std::vector<std::string> in_private_mounts(const Temp_dir& dir, const std::string& setup) {
  return {"unshare", "-m", "sh", "-c", "cd \"$0\" && " + setup + " && exec \"$@\"", dir.path()};
}

bool can_mount_privately() { return std::system("unshare -m mount -t tmpfs none /mnt >/dev/null 2>&1") == 0; }

TEST(ScanEndToEnd, MountPointsInsideATreeAreSkipped) {
  if (under_wine()) GTEST_SKIP() << "mount namespaces are the native program's";
  if (geteuid() != 0) GTEST_SKIP() << "mounting in a private mount namespace needs root";
  if (!can_mount_privately()) GTEST_SKIP() << "no private mount namespace here";
  struct Case {
    const char* what;
    std::string mount;
  };
  // A bind mount of a directory of the same tree would show that directory
  // again, as its own duplicate; another file system is another tree.
  const Case cases[] = {
      {"a bind mount of the same file system", "mount --bind start/orig start/bound"},
      {"another file system", "mount -t tmpfs none start/bound && cp start/orig/f start/bound/f"},
      {"a file bound over another", "touch start/bound/g && mount --bind start/orig/f start/bound/g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Temp_dir dir;
    dir.write("start/orig/f", random_bytes(2000, 5));
    dir.make_dir("start/bound");
    const Run_result run = run_twinseek_under(in_private_mounts(dir, c.mount), {"start"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir / "twinseek_results.txt"), "* results:\n");
  }
}

TEST(ScanEndToEnd, StartingDirectoryThatIsAMountPointIsScanned) {
  if (under_wine()) GTEST_SKIP() << "mount namespaces are the native program's";
  if (geteuid() != 0) GTEST_SKIP() << "mounting in a private mount namespace needs root";
  if (!can_mount_privately()) GTEST_SKIP() << "no private mount namespace here";
  // The user named it: only mount points found below it are skipped.
  Temp_dir dir;
  const std::string base = dir.real_path();
  dir.make_dir("start");
  const Run_result run = run_twinseek_under(
      in_private_mounts(dir, "mount -t tmpfs none start && echo same > start/a && echo same > start/b"), {"start"},
      dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"),
            "* results:\n* equal files (size 5)\n" + base + "start/a\n" + base + "start/b\n\n");
}

TEST(ScanEndToEnd, ProcessFilesThatMeasureNothingEndTheRun) {
  if (under_wine()) GTEST_SKIP() << "/proc is Linux's";
  // Every file there measures 0 bytes and reads on: each is read no further
  // than one byte past its size, and left out.
  Temp_dir dir;
  const Run_result run = run_twinseek_under({"timeout", "120"}, {"/proc/self/"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("Results saved into twinseek_results.txt file\n"), std::string::npos);
  EXPECT_NE(run.err.find("changed during the run, left out: /proc/self/"), std::string::npos);
}

}  // namespace
