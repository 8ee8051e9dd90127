// The POSIX layer on its own: how a listed entry is classified, what the
// listing measures, what an open of a recorded entry accepts, the conversion
// of times, the file that replaces another only when complete, and the
// SHA-512 library's set-up, which takes nothing from the environment.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>

#include "platform/platform.h"
#include "platform/posix_entries.h"
#include "support/test_support.h"

namespace {

TEST(PosixEntries, EntryWithoutATypeIsMeasuredAndClassifiedByItsMode) {
  // Links, FIFOs, sockets and devices are skipped on their listed type; an
  // entry listed without one (DT_UNKNOWN: some file systems never give a
  // type) is measured like a file or directory.
  const std::map<unsigned char, bool> measured{{DT_REG, true},   {DT_DIR, true},   {DT_UNKNOWN, true}, {DT_LNK, false},
                                               {DT_FIFO, false}, {DT_SOCK, false}, {DT_CHR, false},    {DT_BLK, false}};
  for (const auto& [type, expected] : measured) EXPECT_EQ(platform::needs_status(type), expected) << int(type);

  struct Case {
    const char* what;
    mode_t mode;
    std::uint64_t attributes;
    std::uint64_t mount;
    platform::Entry_kind kind;
  };
  const Case cases[] = {
      {"regular file", S_IFREG | 0644, 0, 7, platform::Entry_kind::file},
      {"directory", S_IFDIR | 0755, 0, 7, platform::Entry_kind::directory},
      {"link", S_IFLNK | 0777, 0, 7, platform::Entry_kind::skipped},
      {"FIFO", S_IFIFO | 0644, 0, 7, platform::Entry_kind::skipped},
      {"socket", S_IFSOCK | 0644, 0, 7, platform::Entry_kind::skipped},
      {"character device", S_IFCHR | 0644, 0, 7, platform::Entry_kind::skipped},
      {"the root of another mount", S_IFDIR | 0755, STATX_ATTR_MOUNT_ROOT, 7, platform::Entry_kind::skipped},
      {"a file bound over another", S_IFREG | 0644, STATX_ATTR_MOUNT_ROOT, 7, platform::Entry_kind::skipped},
      {"a directory of another mount", S_IFDIR | 0755, 0, 8, platform::Entry_kind::skipped},
  };
  for (const Case& c : cases) {
    struct statx status {};
    status.stx_mask = STATX_TYPE | STATX_MODE | STATX_MNT_ID;
    status.stx_mode = static_cast<std::uint16_t>(c.mode);
    status.stx_attributes_mask = STATX_ATTR_MOUNT_ROOT;
    status.stx_attributes = c.attributes;
    status.stx_mnt_id = c.mount;
    EXPECT_EQ(platform::classify_entry(status, 7), c.kind) << c.what;
  }
}

TEST(PosixTimes, FileTimesWithinWhatAFiletimeHolds) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanoseconds;
    bool valid;
    std::uint64_t ticks;
  };
  const Case cases[] = {
      {0, 0, true, 116444736000000000ULL},
      {1700000000, 123456789, true, 133444736001234567ULL},
      // 1601-01-01, the first tick.
      {-11644473600, 0, true, 0},
      {-11644473601, 999999999, false, 0},
      // 30828-09-14 02:48:05.4775807, the last.
      {910692730085, 477580700, true, 0x7FFFFFFFFFFFFFFFULL},
      {910692730085, 477580800, false, 0},
      // Far outside: no overflow makes them look valid.
      {std::numeric_limits<std::int64_t>::max(), 999999999, false, 0},
      {std::numeric_limits<std::int64_t>::min(), 0, false, 0},
      {std::numeric_limits<std::int64_t>::max() / 10000000 + 1, 0, false, 0},
  };
  for (const Case& c : cases) {
    platform::File_time time{1, 2};
    EXPECT_EQ(platform::file_time_from_unix(c.seconds, c.nanoseconds, time), c.valid) << c.seconds;
    if (!c.valid) continue;
    EXPECT_EQ((static_cast<std::uint64_t>(time.high) << 32) | time.low, c.ticks) << c.seconds;
  }
}

// The entries of `path` as the listing measures them.
std::map<std::string, platform::Entry_status> listing_of(const std::string& path) {
  platform::Dir dir;
  platform::os_error error = 0;
  EXPECT_EQ(platform::open_named_dir(path, dir, error), platform::Open_outcome::opened);
  std::map<std::string, platform::Entry_status> entries;
  EXPECT_TRUE(platform::list_dir(
      dir, [&](native_string_view name, const platform::Entry_status& status) { entries[std::string(name)] = status; },
      error));
  return entries;
}

TEST(PosixListing, EveryListingStartsAtTheBeginningWhateverListedTheHandleBefore) {
  Temp_dir dir;
  for (int i = 0; i < 50; ++i) dir.write(std::to_string(i) + ".f", "");
  platform::Dir opened;
  platform::os_error error = 0;
  ASSERT_EQ(platform::open_named_dir(dir.path(), opened, error), platform::Open_outcome::opened);
  platform::Dir copy;
  ASSERT_TRUE(platform::duplicate_dir(opened, copy));
  const auto count = [&](const platform::Dir& handle) {
    std::size_t entries = 0;
    EXPECT_TRUE(platform::list_dir(
        handle, [&](native_string_view, const platform::Entry_status&) { ++entries; }, error));
    return entries;
  };
  // A new handle, the same again, then a copy that shares its position, and
  // the first once the copy has moved that position.
  EXPECT_EQ(count(opened), 50u);
  EXPECT_EQ(count(opened), 50u);
  EXPECT_EQ(count(copy), 50u);
  EXPECT_EQ(count(opened), 50u);
}

TEST(PosixDir, AMovedHandleStaysOpenAndWhatItReplacesIsClosed) {
  Temp_dir dir;
  dir.write("a/f", "");
  dir.write("b/f", "");
  platform::os_error error = 0;
  platform::Dir a;
  platform::Dir b;
  ASSERT_EQ(platform::open_named_dir(dir / "a/", a, error), platform::Open_outcome::opened);
  ASSERT_EQ(platform::open_named_dir(dir / "b/", b, error), platform::Open_outcome::opened);
  const auto open_fd = [](std::intptr_t fd) { return fcntl(static_cast<int>(fd), F_GETFD) != -1; };
  const std::intptr_t fd_a = a.handle();
  const std::intptr_t fd_b = b.handle();
  const platform::Identity identity_a = a.identity();

  platform::Dir moved(std::move(a));
  EXPECT_FALSE(a.is_open());
  EXPECT_EQ(moved.handle(), fd_a);
  EXPECT_TRUE(moved.identity() == identity_a);
  EXPECT_TRUE(open_fd(fd_a));

  // b's handle goes; a's, now in `moved`, takes its place and stays open.
  b = std::move(moved);
  EXPECT_FALSE(moved.is_open());
  EXPECT_FALSE(open_fd(fd_b));
  EXPECT_EQ(b.handle(), fd_a);
  EXPECT_TRUE(open_fd(fd_a));
  std::size_t entries = 0;
  EXPECT_TRUE(platform::list_dir(
      b, [&](native_string_view, const platform::Entry_status&) { ++entries; }, error));
  EXPECT_EQ(entries, 1u);

  b = platform::Dir();
  EXPECT_FALSE(b.is_open());
  EXPECT_FALSE(open_fd(fd_a));
}

TEST(PosixListing, MeasuresSizesKindsAndIdentities) {
  Temp_dir dir;
  dir.write("empty", "");
  dir.write("small", "12345");
  dir.make_dir("sub");
  ASSERT_EQ(symlink("small", (dir / "link").c_str()), 0);
  // Sparse files past 4 GiB and with the low half all ones: the high half of
  // the size counts.
  const std::uint64_t huge = (5ULL << 30) + 3;
  dir.write("huge", "");
  dir.write("low", "");
  std::filesystem::resize_file(dir / "huge", huge);
  std::filesystem::resize_file(dir / "low", 0xFFFFFFFFULL);
  const auto entries = listing_of(dir.path());
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries.at("empty").size, 0u);
  EXPECT_EQ(entries.at("small").size, 5u);
  EXPECT_EQ(entries.at("huge").size, huge);
  EXPECT_EQ(entries.at("low").size, 0xFFFFFFFFULL);
  EXPECT_EQ(entries.at("sub").kind, platform::Entry_kind::directory);
  EXPECT_EQ(entries.at("link").kind, platform::Entry_kind::skipped);
  EXPECT_EQ(entries.at("small").kind, platform::Entry_kind::file);
  EXPECT_TRUE(entries.at("small").last_write_valid);
  struct stat status {};
  ASSERT_EQ(lstat((dir / "small").c_str(), &status), 0);
  EXPECT_EQ(entries.at("small").identity.index, status.st_ino);
  EXPECT_NE(entries.at("small").identity, entries.at("empty").identity);
}

TEST(PosixOpen, RecordedEntriesOpenOnlyAsTheyWere) {
  Temp_dir dir;
  dir.write("sub/f", "content");
  dir.write("other/f", "content");
  const auto top = listing_of(dir.path());
  const auto sub = listing_of(dir / "sub");
  platform::Dir parent;
  platform::os_error error = 0;
  ASSERT_EQ(platform::open_named_dir(dir.path(), parent, error), platform::Open_outcome::opened);

  platform::Dir opened;
  EXPECT_EQ(platform::open_dir_at(parent, "sub", top.at("sub").identity, opened, error),
            platform::Open_outcome::opened);
  platform::Input_file file;
  EXPECT_EQ(file.open_at(opened, "f", sub.at("f").identity), platform::Open_outcome::opened);
  EXPECT_EQ(file.opened_status().size, 7u);

  // Another directory under the name, a link to the same one, a file where a
  // directory was, a missing entry.
  platform::Dir refused;
  EXPECT_EQ(platform::open_dir_at(parent, "other", top.at("sub").identity, refused, error),
            platform::Open_outcome::changed);
  ASSERT_EQ(symlink("sub", (dir / "sublink").c_str()), 0);
  EXPECT_EQ(platform::open_dir_at(parent, "sublink", top.at("sub").identity, refused, error),
            platform::Open_outcome::changed);
  platform::Input_file not_a_file;
  EXPECT_EQ(not_a_file.open_at(parent, "sub", top.at("sub").identity), platform::Open_outcome::changed);
  // Gone since the scan: changed as much as if something else stood there.
  EXPECT_EQ(platform::open_dir_at(parent, "gone", top.at("sub").identity, refused, error),
            platform::Open_outcome::changed);
  platform::Input_file gone_file;
  EXPECT_EQ(gone_file.open_at(parent, "gone", top.at("sub").identity), platform::Open_outcome::changed);
  EXPECT_FALSE(refused.is_open());
}

TEST(PosixReplacingFile, TakesTheNamesPlaceOnlyWhenCommitted) {
  Temp_dir dir;
  dir.write("report", "old\n");
  {
    platform::Report_file file;
    ASSERT_TRUE(file.create(dir / "report"));
    ASSERT_TRUE(file.write("new\n", 4));
    // Gone without a commit: the old file stays, the temporary one goes.
  }
  EXPECT_EQ(read_file(dir / "report"), "old\n");
  EXPECT_EQ(entry_count(dir.path()), 1u);

  platform::Report_file file;
  ASSERT_TRUE(file.create(dir / "report"));
  ASSERT_TRUE(file.write("new\n", 4));
  ASSERT_TRUE(file.commit());
  EXPECT_EQ(read_file(dir / "report"), "new\n");
  struct stat status {};
  ASSERT_EQ(stat((dir / "report").c_str(), &status), 0);
  // As readable as any file the user makes, not the temporary file's 0600.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

TEST(PosixSha512EndToEnd, TheLibrarysConfigurationNamedByTheEnvironmentIsNotRead) {
  if (under_wine()) GTEST_SKIP() << "libcrypto is the native program's; Windows digests with CNG";
  // A configuration that loads a module of its own: read, it would make the
  // library load that file, and, the module missing, refuse SHA-512.
  Temp_dir dir;
  const std::string module = dir / "module.so";
  dir.write("openssl.cnf",
            "openssl_conf = init\n[init]\nproviders = providers\n[providers]\nown = own\n[own]\nmodule = " + module +
                "\nactivate = 1\n");
  dir.write("t/a", "same");
  dir.write("t/b", "same");
  const Run_result run =
      run_twinseek_under({"env", "OPENSSL_CONF=" + (dir / "openssl.cnf")}, {"-o", "report.txt", "t"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir / "report.txt"),
            "* results:\n* equal files (size 4)\n" + shown_lines({dir / "t/a", dir / "t/b"}) + "\n");
}

}  // namespace
