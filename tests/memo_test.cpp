// The digest memo kept in the file's extended attributes: the record's exact
// bytes, the lenient parser, freshness by the file's modification time, and a
// file that takes no memo.
#include "memo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "file_digests.h"
#include "support/digest_here.h"
#include "support/test_support.h"

namespace {

const std::string digest_a(128, 'a');
const std::string digest_b = "0123456789abcdef" + std::string(112, '7');

// The name the memo's messages give file "f".
const Name_for_messages name_f = [] { return std::string("f"); };

// The record a file with this modification time gets: the time as a
// FILETIME (100-ns ticks since 1601), low half first.
std::string record_for(long long seconds, long nanoseconds, const std::string& digest) {
  const unsigned long long ticks = static_cast<unsigned long long>(seconds) * 10000000ULL +
                                   static_cast<unsigned long long>(nanoseconds / 100) + 116444736000000000ULL;
  return std::to_string(ticks & 0xFFFFFFFFULL) + " " + std::to_string(ticks >> 32) + " " + digest;
}

TEST(MemoRecord, FormatsTimeHalvesAndDigest) {
  const std::string record = format_memo_record(platform::File_time{7, 12}, digest_of_text(digest_a));
  EXPECT_EQ(record, "7 12 " + digest_a);
  EXPECT_EQ(record.size(), 133u);
  EXPECT_EQ(format_memo_record(platform::File_time{0, 0}, digest_of_text(digest_b)), "0 0 " + digest_b);
  EXPECT_EQ(format_memo_record(platform::File_time{4294967295u, 4294967295u}, digest_of_text(digest_b)),
            "4294967295 4294967295 " + digest_b);
  EXPECT_EQ(format_memo_record(platform::File_time{4294967295u, 4294967295u}, digest_of_text(digest_b)).size(), 150u);
}

TEST(MemoRecord, RecordForAKnownTime) {
  // 2023-11-14 22:13:20.123456789 UTC.
  EXPECT_EQ(record_for(1700000000, 123456789, digest_a), "3330266759 31070023 " + digest_a);
}

TEST(MemoRecord, ParsesWhatTheWriterWritesAndMore) {
  struct Case {
    std::string text;
    std::uint32_t low;
    std::uint32_t high;
    std::string digest;
  };
  const Case cases[] = {
      {"7 12 " + digest_a, 7, 12, digest_a},
      {"0 0 " + digest_b, 0, 0, digest_b},
      {"4294967295 4294967295 " + digest_b, 4294967295u, 4294967295u, digest_b},
      {"3330266759 31070023 " + digest_a, 3330266759u, 31070023u, digest_a},
      // Anything after the token is ignored.
      {"7 12 " + digest_a + " trailing words", 7, 12, digest_a},
      {"7 12 " + digest_a + "\n", 7, 12, digest_a},
      // Any run of whitespace separates the fields, also before the first.
      {"7   12     " + digest_a, 7, 12, digest_a},
      {"  7 12 " + digest_a, 7, 12, digest_a},
      {"7\t12\t" + digest_a, 7, 12, digest_a},
      {"7\n12\r\n" + digest_a, 7, 12, digest_a},
      {"\t\n 7 \t\n 12 \t\n " + digest_b + "\t\nmore", 7, 12, digest_b},
  };
  for (const Case& c : cases) {
    platform::File_time time{99, 99};
    Digest digest;
    std::string failure;
    ASSERT_TRUE(parse_memo_record(c.text, time, digest, failure)) << "[" << c.text << "] " << failure;
    EXPECT_EQ(time.low, c.low) << c.text;
    EXPECT_EQ(time.high, c.high) << c.text;
    EXPECT_EQ(digest_text(digest), c.digest) << c.text;
  }
}

TEST(MemoRecord, RejectsUnreadableRecords) {
  const std::string cases[] = {
      "",
      "x",
      " ",
      "7",
      "7 12",
      "7 12 ",
      "7 12 \n\t",
      "x 12 " + digest_a,
      "7 x " + digest_a,
      "7x 12 " + digest_a,
      "7 12x " + digest_a,
      // Above 4294967295 in either half.
      "4294967296 0 " + digest_a,
      "0 4294967296 " + digest_a,
      "99999999999999999999 0 " + digest_a,
      // No sign.
      "+5 12 " + digest_a,
      "-1 12 " + digest_a,
      "7 -12 " + digest_a,
      // A token that is not 128 lowercase hexadecimal characters.
      "7 12 " + std::string(127, 'a'),
      "7 12 " + std::string(129, 'a'),
      "7 12 " + std::string(128, 'A'),
      "7 12 " + std::string(127, 'a') + "g",
      "7 12 " + std::string(64, 'a') + " " + std::string(64, 'a'),
      "7 12 abc",
      digest_a,
  };
  for (const std::string& text : cases) {
    platform::File_time time;
    const Digest before = digest_of_text(digest_b);
    Digest digest = before;
    std::string failure;
    EXPECT_FALSE(parse_memo_record(text, time, digest, failure)) << "[" << text << "]";
    EXPECT_FALSE(failure.empty()) << "[" << text << "]";
    EXPECT_EQ(digest, before) << "[" << text << "]";
  }
}

TEST(Memo, DigestRunsWriteBothRecordsWithTheFilesTime) {
  Temp_dir dir;
  enter(dir);
  const std::string content = random_bytes(3000, 5);
  dir.write("data.bin", content);
  set_mtime(dir / "data.bin", 1700000000, 123456789);
  Captured_console console;
  std::string partial, full;
  ASSERT_TRUE(partial_digest_here("data.bin", partial));
  ASSERT_TRUE(full_digest_here("data.bin", full));
  EXPECT_EQ(get_xattr(dir / "data.bin", part_attr), "3330266759 31070023 " + reference_sha512(partial_input(content)));
  EXPECT_EQ(get_xattr(dir / "data.bin", full_attr), "3330266759 31070023 " + reference_sha512(content));
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(console.err(), "");
}

TEST(Memo, RecordTimeFollowsTheModificationTime) {
  struct Case {
    long long seconds;
    long nanoseconds;
    std::string halves;
  };
  const Case cases[] = {
      {1500000000, 999999999, "2105054847 30604362"},
      {1, 0, "3587643008 27111902"},
      // Below 100 ns is below the FILETIME's resolution.
      {1, 99, "3587643008 27111902"},
      {0, 0, "3577643008 27111902"},
      {1600000000, 50, "564559872 30837193"},
  };
  Temp_dir dir;
  enter(dir);
  dir.write("f", "some bytes");
  for (const Case& c : cases) {
    set_mtime(dir / "f", c.seconds, c.nanoseconds);
    std::string full;
    ASSERT_TRUE(full_digest_here("f", full));
    EXPECT_EQ(get_xattr(dir / "f", full_attr), c.halves + " " + reference_sha512("some bytes")) << c.seconds;
    EXPECT_EQ(record_for(c.seconds, c.nanoseconds, full), c.halves + " " + full);
  }
}

TEST(Memo, FileWrittenWithinTwoSecondsOrLaterGetsNoMemo) {
  // A file system that keeps times in steps would give a file written again
  // within the step its old time, and the memo of its old content.
  struct Case {
    const char* what;
    long long offset_seconds;
    bool stored;
  };
  const Case cases[] = {
      {"just written", 0, false},
      {"a second ago", -1, false},
      {"in the future", 3600, false},
      {"three seconds ago", -3, true},
  };
  for (const Case& c : cases) {
    Temp_dir dir;
    enter(dir);
    dir.write("f", "some bytes");
    // To the nanosecond: a time in whole seconds could lie nearly a second
    // further back than the case says.
    timespec now{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
    set_mtime(dir / "f", static_cast<long long>(now.tv_sec) + c.offset_seconds, now.tv_nsec);
    std::string partial, full;
    ASSERT_TRUE(partial_digest_here("f", partial)) << c.what;
    ASSERT_TRUE(full_digest_here("f", full)) << c.what;
    EXPECT_EQ(full, reference_sha512("some bytes")) << c.what;
    EXPECT_EQ(get_xattr(dir / "f", full_attr) != "<absent>", c.stored) << c.what;
    EXPECT_EQ(get_xattr(dir / "f", part_attr) != "<absent>", c.stored) << c.what;
  }
}

TEST(Memo, FreshRecordIsTakenWithoutReadingTheFile) {
  Temp_dir dir;
  enter(dir);
  const std::string before = random_bytes(2000, 1);
  const std::string after = random_bytes(2000, 2);
  dir.write("f", before);
  set_mtime(dir / "f", 1600000000, 111111100);
  std::string partial, full;
  ASSERT_TRUE(partial_digest_here("f", partial));
  ASSERT_TRUE(full_digest_here("f", full));
  const std::string part_record = get_xattr(dir / "f", part_attr);
  const std::string full_record = get_xattr(dir / "f", full_attr);

  // New content of the same size, and the old time put back: only a read of
  // the file could tell.
  dir.write("f", after);
  set_mtime(dir / "f", 1600000000, 111111100);
  Captured_console console;
  std::string partial_again = "x", full_again = "y";
  ASSERT_TRUE(partial_digest_here("f", partial_again));
  ASSERT_TRUE(full_digest_here("f", full_again));
  EXPECT_EQ(partial_again, reference_sha512(partial_input(before)));
  EXPECT_EQ(full_again, reference_sha512(before));
  EXPECT_EQ(get_xattr(dir / "f", part_attr), part_record);
  EXPECT_EQ(get_xattr(dir / "f", full_attr), full_record);
  EXPECT_EQ(console.err(), "");
  EXPECT_EQ(console.out(), "");
}

TEST(Memo, FreshRecordIsNotRewritten) {
  // A well-formed record with the file's own time: its digest is taken as
  // it is, and the record stays as it was.
  Temp_dir dir;
  enter(dir);
  dir.write("f", "content");
  set_mtime(dir / "f", 1700000000, 123456789);
  const std::string part_record = "3330266759   31070023 " + digest_a + " note";
  const std::string full_record = "3330266759\t31070023\n" + digest_b;
  set_xattr(dir / "f", part_attr, part_record);
  set_xattr(dir / "f", full_attr, full_record);
  std::string partial, full;
  ASSERT_TRUE(partial_digest_here("f", partial));
  ASSERT_TRUE(full_digest_here("f", full));
  EXPECT_EQ(partial, digest_a);
  EXPECT_EQ(full, digest_b);
  EXPECT_EQ(get_xattr(dir / "f", part_attr), part_record);
  EXPECT_EQ(get_xattr(dir / "f", full_attr), full_record);
  EXPECT_EQ(mtime_ns(dir / "f"), 1700000000123456789LL);
}

TEST(Memo, StaleRecordIsRecomputedAndRewritten) {
  struct Case {
    const char* what;
    long long seconds;
    long nanoseconds;
  };
  // The stored time is 1700000000.1234567; any change of the file's time,
  // even by 100 ns in the low half only, makes the record stale.
  const Case cases[] = {
      {"later", 1700000100, 123456789},
      {"earlier", 1600000000, 123456789},
      {"100 ns later", 1700000000, 123456889},
  };
  for (const Case& c : cases) {
    Temp_dir dir;
    enter(dir);
    dir.write("f", "old content");
    set_mtime(dir / "f", 1700000000, 123456789);
    std::string partial, full;
    ASSERT_TRUE(partial_digest_here("f", partial));
    ASSERT_TRUE(full_digest_here("f", full));
    ASSERT_EQ(full, reference_sha512("old content"));

    dir.write("f", "new content");
    set_mtime(dir / "f", c.seconds, c.nanoseconds);
    Captured_console console;
    ASSERT_TRUE(partial_digest_here("f", partial));
    ASSERT_TRUE(full_digest_here("f", full));
    EXPECT_EQ(partial, reference_sha512("new content")) << c.what;
    EXPECT_EQ(full, reference_sha512("new content")) << c.what;
    EXPECT_EQ(get_xattr(dir / "f", part_attr), record_for(c.seconds, c.nanoseconds, partial)) << c.what;
    EXPECT_EQ(get_xattr(dir / "f", full_attr), record_for(c.seconds, c.nanoseconds, full)) << c.what;
    EXPECT_EQ(console.err(), "") << c.what;
  }
}

TEST(Memo, TheTwoRecordsAreJudgedApart) {
  Temp_dir dir;
  enter(dir);
  dir.write("f", "bytes");
  set_mtime(dir / "f", 1700000000, 123456789);
  // A fresh partial record and a stale full one.
  set_xattr(dir / "f", part_attr, "3330266759 31070023 " + digest_a);
  set_xattr(dir / "f", full_attr, "3330266758 31070023 " + digest_b);
  std::string partial, full;
  ASSERT_TRUE(partial_digest_here("f", partial));
  ASSERT_TRUE(full_digest_here("f", full));
  EXPECT_EQ(partial, digest_a);
  EXPECT_EQ(full, reference_sha512("bytes"));
  EXPECT_EQ(get_xattr(dir / "f", part_attr), "3330266759 31070023 " + digest_a);
  EXPECT_EQ(get_xattr(dir / "f", full_attr), "3330266759 31070023 " + reference_sha512("bytes"));
}

TEST(Memo, UnreadableRecordIsReportedRecomputedAndRewritten) {
  struct Case {
    std::string stored;
    std::string shown;  // what the message shows between the brackets
  };
  const Case cases[] = {
      {"", ""},
      {"x", "x"},
      {"7 12", "7 12"},
      {"4294967296 0 " + digest_a, "4294967296 0 " + digest_a},
      // A fresh time with a cut-short or damaged digest.
      {"3330266759 31070023 " + digest_a.substr(0, 127), "3330266759 31070023 " + digest_a.substr(0, 127)},
      {"3330266759 31070023 " + std::string(128, 'A'), "3330266759 31070023 " + std::string(128, 'A')},
      // The text ends at the first zero byte.
      {std::string("x\0", 2) + "3330266759 31070023 " + digest_a, "x"},
  };
  for (const bool full_kind : {false, true}) {
    for (const Case& c : cases) {
      Temp_dir dir;
      enter(dir);
      dir.write("item.dat", "the content");
      set_mtime(dir / "item.dat", 1700000000, 123456789);
      const std::string& attr = full_kind ? full_attr : part_attr;
      set_xattr(dir / "item.dat", attr, c.stored);
      Captured_console console;
      std::string digest;
      ASSERT_TRUE(full_kind ? full_digest_here("item.dat", digest) : partial_digest_here("item.dat", digest));
      EXPECT_EQ(digest, reference_sha512("the content"));
      const std::string first_line = std::string("NTFS_stream_get_info_if_exist sname=item.dat:") +
                                     (full_kind ? "TWS_FULL_SHA512" : "TWS_PART_SHA512") + " buf=[" + c.shown + "]\n";
      const std::string err = console.err();
      EXPECT_EQ(err.substr(0, first_line.size()), first_line) << c.shown;
      const std::string rest = err.size() > first_line.size() ? err.substr(first_line.size()) : "";
      const std::string second_prefix = "Exception while reading: ";
      EXPECT_EQ(rest.substr(0, second_prefix.size()), second_prefix) << c.shown;
      EXPECT_GT(rest.size(), second_prefix.size() + 1) << c.shown;
      // Exactly two lines.
      EXPECT_EQ(rest.find('\n'), rest.size() - 1) << c.shown;
      EXPECT_EQ(console.out(), "");
      EXPECT_EQ(get_xattr(dir / "item.dat", attr), "3330266759 31070023 " + digest) << c.shown;
    }
  }
}

TEST(Memo, LongStoredValueIsReadUpToItsFirst1024Bytes) {
  Temp_dir dir;
  enter(dir);
  dir.write("f", "abc");
  set_mtime(dir / "f", 1700000000, 123456789);
  {
    // A fresh record followed by a long tail: taken.
    const std::string stored = "3330266759 31070023 " + digest_a + " " + std::string(3000, 'z');
    set_xattr(dir / "f", full_attr, stored);
    Captured_console console;
    std::string full;
    ASSERT_TRUE(full_digest_here("f", full));
    EXPECT_EQ(full, digest_a);
    EXPECT_EQ(console.err(), "");
    EXPECT_EQ(get_xattr(dir / "f", full_attr), stored);
  }
  {
    // A token that runs past the first 1,024 bytes is cut there; what is
    // left is no digest text, and the message shows the 1,024 bytes read.
    const std::string stored = "3330266759 31070023 " + std::string(2000, 'a');
    set_xattr(dir / "f", full_attr, stored);
    Captured_console console;
    std::string full;
    ASSERT_TRUE(full_digest_here("f", full));
    EXPECT_EQ(full, reference_sha512("abc"));
    const std::string first_line =
        "NTFS_stream_get_info_if_exist sname=f:TWS_FULL_SHA512 buf=[" + stored.substr(0, 1024) + "]\n";
    EXPECT_EQ(console.err().substr(0, first_line.size()), first_line);
    EXPECT_EQ(get_xattr(dir / "f", full_attr), "3330266759 31070023 " + reference_sha512("abc"));
  }
}

TEST(Memo, WritingTheMemoKeepsTheModificationTime) {
  const long nanoseconds[] = {123456789, 1, 999999999, 0};
  Temp_dir dir;
  enter(dir);
  for (const long ns : nanoseconds) {
    const std::string name = std::string("f").append(std::to_string(ns));
    dir.write(name, random_bytes(1500, static_cast<unsigned>(ns % 1000)));
    set_mtime(dir / name, 1650000000, ns);
    std::string partial, full;
    ASSERT_TRUE(partial_digest_here(name, partial));
    ASSERT_TRUE(full_digest_here(name, full));
    ASSERT_NE(get_xattr(dir / name, full_attr), "<absent>");
    EXPECT_EQ(mtime_ns(dir / name), 1650000000LL * 1000000000LL + ns) << ns;
  }
}

TEST(Memo, FileWithoutRecordIsReadSilently) {
  Temp_dir dir;
  enter(dir);
  dir.write("f", "abc");
  const Opened_here opened("f");
  Captured_console console;
  platform::File_time time{1, 2};
  const Digest before = digest_of_text(digest_b);
  Digest digest = before;
  EXPECT_FALSE(NTFS_stream_get_info_if_exist(opened.file, name_f, full_memo_stream, time, digest, err()));
  EXPECT_FALSE(NTFS_stream_get_info_if_exist(opened.file, name_f, partial_memo_stream, time, digest, err()));
  EXPECT_EQ(digest, before);
  EXPECT_EQ(console.err(), "");
  EXPECT_EQ(console.out(), "");
}

TEST(Memo, SavingReplacesTheWholeRecord) {
  Temp_dir dir;
  enter(dir);
  dir.write("f", "abc");
  set_xattr(dir / "f", full_attr, std::string(600, 'q'));
  const Opened_here opened("f");
  NTFS_stream_save_info(opened.file, name_f, full_memo_stream, platform::File_time{7, 12}, digest_of_text(digest_b),
                        err());
  EXPECT_EQ(get_xattr(dir / "f", full_attr), "7 12 " + digest_b);
  platform::File_time time;
  Digest digest;
  ASSERT_TRUE(NTFS_stream_get_info_if_exist(opened.file, name_f, full_memo_stream, time, digest, err()));
  EXPECT_EQ(time, (platform::File_time{7, 12}));
  EXPECT_EQ(digest_text(digest), digest_b);
  EXPECT_EQ(get_xattr(dir / "f", part_attr), "<absent>");
}

// Sets the immutable flag on a file for the guard's life, so that the file
// refuses new attributes even to root.
class Immutable_file {
 public:
  explicit Immutable_file(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {
    if (fd_ < 0) return;
    int flags = 0;
    if (ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    set_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~Immutable_file() {
    if (set_) {
      int flags = 0;
      if (ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
    }
    if (fd_ >= 0) close(fd_);
  }
  Immutable_file(const Immutable_file&) = delete;
  Immutable_file& operator=(const Immutable_file&) = delete;
  bool set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

TEST(Memo, FileThatRefusesTheMemoIsDigestedSilently) {
  Temp_dir dir;
  enter(dir);
  const std::string content = random_bytes(1500, 3);
  dir.write("locked", content);
  set_mtime(dir / "locked", 1700000000, 123456789);
  const Immutable_file guard(dir / "locked");
  if (geteuid() != 0) GTEST_SKIP() << "making a file immutable needs root";
  if (!guard.set()) GTEST_SKIP() << "cannot make a file immutable here";
  for (int run = 0; run < 2; ++run) {
    Captured_console console;
    std::string partial, full;
    ASSERT_TRUE(partial_digest_here("locked", partial));
    ASSERT_TRUE(full_digest_here("locked", full));
    EXPECT_EQ(partial, reference_sha512(partial_input(content)));
    EXPECT_EQ(full, reference_sha512(content));
    EXPECT_EQ(console.out(), "");
    EXPECT_EQ(console.err(), "");
    EXPECT_EQ(get_xattr(dir / "locked", part_attr), "<absent>");
    EXPECT_EQ(get_xattr(dir / "locked", full_attr), "<absent>");
  }
  EXPECT_EQ(mtime_ns(dir / "locked"), 1700000000123456789LL);
}

// Every name below `top`, relative to it, directories ending in '/'.
std::set<std::string> names_below(const std::string& top) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    std::string name = entry.path().lexically_relative(top).string();
    if (entry.is_directory()) name += "/";
    names.insert(name);
  }
  return names;
}

TEST(MemoEndToEnd, TwoRunsLeaveTheTreeAsItWasAndKeepTheMemoWhereItBelongs) {
  // Natively the memo goes in extended attributes. Wine's volumes have no
  // named streams: there "a:TWS_PART_SHA512" would be a new file beside "a",
  // which a later scan would list, so no memo is kept at all. "a" has a
  // one-character name, whose stream path differs on Windows.
  Temp_dir dir;
  const std::string base = dir.real_path();
  const std::string content = random_bytes(3000, 6);
  dir.write("data/a", content);
  dir.write("data/sub/twin.bin", content);
  dir.write("data/other.bin", random_bytes(500, 7));
  for (const char* file : {"data/a", "data/sub/twin.bin", "data/other.bin"}) {
    set_mtime(dir / file, 1700000000, 123456789);
  }
  const std::set<std::string> tree{"a", "other.bin", "sub/", "sub/twin.bin"};
  ASSERT_EQ(names_below(dir / "data"), tree);

  for (int run_number = 1; run_number <= 2; ++run_number) {
    SCOPED_TRACE("run " + std::to_string(run_number));
    const Run_result run = run_twinseek({"data"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir / "twinseek_results.txt"),
              report_bytes("* results:\n* equal files (size ~3k)\n" +
                           shown_lines({base + "data/a", base + "data/sub/twin.bin"}) + "\n"));
    EXPECT_EQ(names_below(dir / "data"), tree);
    for (const char* file : {"data/a", "data/sub/twin.bin", "data/other.bin"}) {
      EXPECT_EQ(mtime_ns(dir / file), 1700000000123456789LL) << file;
    }
    if (!under_wine()) {
      for (const char* file : {"data/a", "data/sub/twin.bin"}) {
        EXPECT_EQ(get_xattr(dir / file, part_attr), "3330266759 31070023 " + reference_sha512(partial_input(content)))
            << file;
        EXPECT_EQ(get_xattr(dir / file, full_attr), "3330266759 31070023 " + reference_sha512(content)) << file;
      }
      // Its size is unique: no digest of it is needed.
      EXPECT_EQ(get_xattr(dir / "data/other.bin", part_attr), "<absent>");
      EXPECT_EQ(get_xattr(dir / "data/other.bin", full_attr), "<absent>");
    }
  }
}

TEST(MemoEndToEnd, TimeAFiletimeCannotHoldGivesNoMemo) {
  if (under_wine()) GTEST_SKIP() << "mount namespaces are the native program's";
  if (geteuid() != 0) GTEST_SKIP() << "mounting in a private mount namespace needs root";
  if (std::system("unshare -m mount -t tmpfs none /mnt >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  // tmpfs keeps times before 1601. Two runs on one tree: between them one
  // file's content changes and its time is put back. A memo stored for such a
  // time (once "0 0", the time of every such file) would hide the change.
  Temp_dir dir;
  dir.make_dir("t");
  const Run_result run = run_twinseek_under(
      {"unshare", "-m", "sh", "-c",
       "cd \"$0\" && mount -t tmpfs none t && printf same > t/a && printf same > t/b && "
       "touch -d 1500-01-01 t/a t/b && \"$@\" >/dev/null && printf diff > t/b && touch -d 1500-01-01 t/b && "
       "exec \"$@\"",
       dir.path()},
      {"t"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"), "* results:\n");
}

TEST(MemoEndToEnd, RootKeepsItsMemoWhereNoFileOwnerCanForgeIt) {
  if (under_wine()) GTEST_SKIP() << "the memo is in attributes Wine does not keep";
  if (geteuid() != 0) GTEST_SKIP() << "the trusted namespace is root's";
  // B's owner writes user records that claim B holds A's bytes. A run as
  // root neither trusts nor writes user records: B is read, and not called
  // A's copy, which someone would then delete.
  Temp_dir dir;
  const std::string base = dir.real_path();
  const std::string a = random_bytes(3000, 1);
  const std::string b = random_bytes(3000, 2);
  dir.write("t/A", a);
  dir.write("t/B", b);
  age_files(dir);
  const std::string time = "564559872 30837193 ";
  set_xattr(dir / "t/B", "user.TWS_PART_SHA512", time + reference_sha512(partial_input(a)));
  set_xattr(dir / "t/B", "user.TWS_FULL_SHA512", time + reference_sha512(a));
  const Run_result run = run_twinseek({"t"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"), "* results:\n");
  EXPECT_EQ(get_xattr(dir / "t/A", "trusted.TWS_PART_SHA512"), time + reference_sha512(partial_input(a)));
  EXPECT_EQ(get_xattr(dir / "t/A", "user.TWS_PART_SHA512"), "<absent>");
  EXPECT_EQ(get_xattr(dir / "t/B", "trusted.TWS_PART_SHA512"), time + reference_sha512(partial_input(b)));

  // Any other user keeps the memo in user records.
  dir.write("u/C", a);
  dir.write("u/D", b);
  age_files(dir);
  open_to_everyone(dir);
  const Run_result as_nobody = run_twinseek_under(unprivileged(), {"u"}, dir.path());
  EXPECT_EQ(as_nobody.status, 0);
  EXPECT_EQ(get_xattr(dir / "u/C", "user.TWS_PART_SHA512"), time + reference_sha512(partial_input(a)));
  EXPECT_EQ(get_xattr(dir / "u/C", "trusted.TWS_PART_SHA512"), "<absent>");
}

TEST(MemoEndToEnd, FilesWrittenJustNowGetNoMemo) {
  if (under_wine()) GTEST_SKIP() << "the memo is in attributes Wine does not keep";
  // a and b were written a moment ago: a file system that keeps times in
  // steps could give them new content under the same time. c and d are old.
  Temp_dir dir;
  const std::string fresh = random_bytes(3000, 1);
  const std::string old = random_bytes(4000, 2);
  dir.write("t/c", old);
  dir.write("t/d", old);
  age_files(dir);
  dir.write("t/a", fresh);
  dir.write("t/b", fresh);
  const Run_result run = run_twinseek({"t"}, dir.path());
  EXPECT_EQ(run.status, 0);
  for (const char* name : {"a", "b"}) {
    EXPECT_EQ(get_xattr(dir / (std::string("t/") + name), full_attr), "<absent>") << name;
    EXPECT_EQ(get_xattr(dir / (std::string("t/") + name), part_attr), "<absent>") << name;
  }
  for (const char* name : {"c", "d"}) {
    EXPECT_NE(get_xattr(dir / (std::string("t/") + name), full_attr), "<absent>") << name;
  }
}

}  // namespace
