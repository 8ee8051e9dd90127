// The digest memo kept in the file's extended attributes: the record's exact
// bytes, the lenient parser, freshness by the file's modification time, and a
// file that takes no memo.
#include "memo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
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
// Content longer than the partial pass reads whole (16 KiB), so that a file of it
// keeps both records.
const std::string long_content = random_bytes(20000, 41);
const std::string other_long_content = random_bytes(20000, 42);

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
  const std::string content = random_bytes(20000, 5);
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
    dir.write("f", long_content);
    // To the nanosecond: a time in whole seconds could lie nearly a second
    // further back than the case says.
    timespec now{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
    set_mtime(dir / "f", static_cast<long long>(now.tv_sec) + c.offset_seconds, now.tv_nsec);
    std::string partial, full;
    ASSERT_TRUE(partial_digest_here("f", partial)) << c.what;
    ASSERT_TRUE(full_digest_here("f", full)) << c.what;
    EXPECT_EQ(full, reference_sha512(long_content)) << c.what;
    EXPECT_EQ(get_xattr(dir / "f", full_attr) != "<absent>", c.stored) << c.what;
    EXPECT_EQ(get_xattr(dir / "f", part_attr) != "<absent>", c.stored) << c.what;
  }
}

TEST(Memo, FreshRecordIsTakenWithoutReadingTheFile) {
  Temp_dir dir;
  enter(dir);
  const std::string before = random_bytes(20000, 1);
  const std::string after = random_bytes(20000, 2);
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
  dir.write("f", long_content);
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
    dir.write("f", long_content);
    set_mtime(dir / "f", 1700000000, 123456789);
    std::string partial, full;
    ASSERT_TRUE(partial_digest_here("f", partial));
    ASSERT_TRUE(full_digest_here("f", full));
    ASSERT_EQ(full, reference_sha512(long_content));

    dir.write("f", other_long_content);
    set_mtime(dir / "f", c.seconds, c.nanoseconds);
    Captured_console console;
    ASSERT_TRUE(partial_digest_here("f", partial));
    ASSERT_TRUE(full_digest_here("f", full));
    EXPECT_EQ(partial, reference_sha512(partial_input(other_long_content))) << c.what;
    EXPECT_EQ(full, reference_sha512(other_long_content)) << c.what;
    EXPECT_EQ(get_xattr(dir / "f", part_attr), record_for(c.seconds, c.nanoseconds, partial)) << c.what;
    EXPECT_EQ(get_xattr(dir / "f", full_attr), record_for(c.seconds, c.nanoseconds, full)) << c.what;
    EXPECT_EQ(console.err(), "") << c.what;
  }
}

TEST(Memo, TheTwoRecordsAreJudgedApart) {
  Temp_dir dir;
  enter(dir);
  dir.write("f", long_content);
  set_mtime(dir / "f", 1700000000, 123456789);
  // A fresh partial record and a stale full one.
  set_xattr(dir / "f", part_attr, "3330266759 31070023 " + digest_a);
  set_xattr(dir / "f", full_attr, "3330266758 31070023 " + digest_b);
  std::string partial, full;
  ASSERT_TRUE(partial_digest_here("f", partial));
  ASSERT_TRUE(full_digest_here("f", full));
  EXPECT_EQ(partial, digest_a);
  EXPECT_EQ(full, reference_sha512(long_content));
  EXPECT_EQ(get_xattr(dir / "f", part_attr), "3330266759 31070023 " + digest_a);
  EXPECT_EQ(get_xattr(dir / "f", full_attr), "3330266759 31070023 " + reference_sha512(long_content));
}

TEST(Memo, FileReadWholeByThePartialPassKeepsOnlyTheFullRecord) {
  // The partial pass reads a file of at most 4 KiB whole: it gives, takes and
  // stores the full digest, and a partial record, fresh or not, is neither
  // read nor written.
  for (const std::size_t size : {std::size_t{0}, std::size_t{700}, std::size_t{2000}, std::size_t{read_whole_up_to}}) {
    Temp_dir dir;
    enter(dir);
    const std::string content = random_bytes(size, 43);
    dir.write("f", content);
    set_mtime(dir / "f", 1700000000, 123456789);
    std::string partial, full;
    ASSERT_TRUE(partial_digest_here("f", partial)) << size;
    EXPECT_EQ(partial, reference_sha512(content)) << size;
    EXPECT_EQ(get_xattr(dir / "f", part_attr), "<absent>") << size;
    EXPECT_EQ(get_xattr(dir / "f", full_attr), "3330266759 31070023 " + partial) << size;

    set_xattr(dir / "f", part_attr, "3330266759 31070023 " + digest_a);
    set_xattr(dir / "f", full_attr, "3330266759 31070023 " + digest_b);
    ASSERT_TRUE(partial_digest_here("f", partial)) << size;
    ASSERT_TRUE(full_digest_here("f", full)) << size;
    EXPECT_EQ(partial, digest_b) << size;
    EXPECT_EQ(full, digest_b) << size;
    EXPECT_EQ(get_xattr(dir / "f", part_attr), "3330266759 31070023 " + digest_a) << size;
  }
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
      dir.write("item.dat", long_content);
      set_mtime(dir / "item.dat", 1700000000, 123456789);
      const std::string& attr = full_kind ? full_attr : part_attr;
      set_xattr(dir / "item.dat", attr, c.stored);
      Captured_console console;
      std::string digest;
      ASSERT_TRUE(full_kind ? full_digest_here("item.dat", digest) : partial_digest_here("item.dat", digest));
      EXPECT_EQ(digest, reference_sha512(full_kind ? long_content : partial_input(long_content)));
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
  const std::string content = random_bytes(20000, 3);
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

// The arguments of a run that keeps a memo on files of any size, as these
// small test files need.
std::vector<std::string> memo_on_every_size(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"--memo-min-size", "0"});
  return arguments;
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
    const Run_result run = run_twinseek(memo_on_every_size({"data"}), dir.path());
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
      // Read whole at the first stage, they keep the full record only.
      for (const char* file : {"data/a", "data/sub/twin.bin"}) {
        EXPECT_EQ(get_xattr(dir / file, part_attr), "<absent>") << file;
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
  const std::string a = random_bytes(20000, 1);
  const std::string b = random_bytes(20000, 2);
  dir.write("t/A", a);
  dir.write("t/B", b);
  age_files(dir);
  const std::string time = "564559872 30837193 ";
  set_xattr(dir / "t/B", "user.TWS_PART_SHA512", time + reference_sha512(partial_input(a)));
  set_xattr(dir / "t/B", "user.TWS_FULL_SHA512", time + reference_sha512(a));
  const Run_result run = run_twinseek(memo_on_every_size({"t"}), dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"), "* results:\n");
  EXPECT_EQ(get_xattr(dir / "t/A", "trusted.TWS_PART_SHA512"), time + reference_sha512(partial_input(a)));
  EXPECT_EQ(get_xattr(dir / "t/A", "user.TWS_PART_SHA512"), "<absent>");
  EXPECT_EQ(get_xattr(dir / "t/B", "trusted.TWS_PART_SHA512"), time + reference_sha512(partial_input(b)));

  // Any other user keeps the memo in user records, on the files it owns.
  dir.write("u/C", a);
  dir.write("u/D", b);
  age_files(dir);
  open_to_everyone(dir);
  give_files_to_unprivileged(dir);
  const Run_result as_nobody = run_twinseek_under(unprivileged(), memo_on_every_size({"u"}), dir.path());
  EXPECT_EQ(as_nobody.status, 0);
  EXPECT_EQ(get_xattr(dir / "u/C", "user.TWS_PART_SHA512"), time + reference_sha512(partial_input(a)));
  EXPECT_EQ(get_xattr(dir / "u/C", "trusted.TWS_PART_SHA512"), "<absent>");
}

// The record age_files() gives a file's time.
const std::string aged_time = "564559872 30837193 ";

// The words that run a command as the user `uid` (group `uid`, no other
// groups), in a private mount namespace where the account database is the
// passwd and group files of `accounts`.
std::vector<std::string> as_user_with_accounts(unsigned uid, const std::string& accounts) {
  const std::string id = std::to_string(uid);
  return {"unshare",
          "-m",
          "sh",
          "-c",
          "mount --bind \"$0/passwd\" /etc/passwd && mount --bind \"$0/group\" /etc/group && "
          "exec setpriv --reuid=" +
              id + " --regid=" + id + " --clear-groups -- \"$@\"",
          accounts};
}

// The words that run a command as the user `uid` (group `uid`, no other
// groups).
std::vector<std::string> as_user(unsigned uid) {
  const std::string id = std::to_string(uid);
  return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

void change_owner(const std::string& path, unsigned owner, unsigned group, mode_t mode) {
  ASSERT_EQ(chown(path.c_str(), owner, group), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Gives `path` an access ACL that lets user `uid` write it beside its owner;
// the group's permission bits then show the ACL's mask, rw. False where the
// file system keeps no ACL.
bool let_user_write(const std::string& path, std::uint32_t uid) {
  std::string acl;
  const auto add = [&acl](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  add(2, 4);  // the version of the attribute's layout
  const std::uint32_t none = 0xFFFFFFFF;
  const std::uint32_t entries[][3] = {
      {0x01, 6, none},  // the owner: rw
      {0x02, 6, uid},   // user `uid`: rw
      {0x04, 4, none},  // the group: r
      {0x10, 6, none},  // the mask: rw
      {0x20, 4, none},  // others: r
  };
  for (const auto& entry : entries) {
    add(entry[0], 2);
    add(entry[1], 2);
    add(entry[2], 4);
  }
  return setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

TEST(MemoEndToEnd, AUserTakesAndKeepsRecordsOnlyOnFilesNoOtherUserMayWrite) {
  if (under_wine()) GTEST_SKIP() << "any user who may write a file may write its streams: Windows trusts them all";
  // Anyone who may write a file may write its user records. In each case f
  // holds x but carries a record (with its own time) that says it holds y,
  // which g holds; h and i are twins that hold z. f and h are of the case;
  // g and i are the user's own, writable by the user alone. A record the run
  // trusts makes f g's twin and is kept on h; one it does not is neither
  // taken (f is read) nor kept.
  //
  // As root, the user is 61001 in a private mount namespace whose account
  // database holds that user (with its own group), another user 61002 with
  // primary group 61003, and a group 61002 of both. As any other user, only
  // the cases of the user's own files and own group are run.
  constexpr unsigned user = 61001, other = 61002;
  constexpr unsigned own_group = 61001, shared_group = 61002, others_primary = 61003, unknown_group = 61004;
  struct Case {
    const char* what;
    unsigned owner;
    unsigned group;
    mode_t mode;
    bool acl_for_other;
    bool trusted;
  };
  const Case cases[] = {
      {"writable by its owner alone", user, own_group, 0644, false, true},
      {"group-writable, the group holds its owner alone", user, own_group, 0664, false, true},
      {"not group-writable, the group holds another user", user, shared_group, 0644, false, true},
      {"writable by others", user, own_group, 0646, false, false},
      {"group-writable, the group lists another member", user, shared_group, 0664, false, false},
      {"group-writable, the group is another account's primary group", user, others_primary, 0664, false, false},
      {"group-writable, the group is not in the database", user, unknown_group, 0664, false, false},
      {"group-writable, the group holds its owner alone, an ACL lets another user write", user, own_group, 0664, true,
       false},
      {"another user's", other, others_primary, 0644, false, false},
  };
  const bool as_root = geteuid() == 0;
  if (as_root && std::system("unshare -m true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  const std::string x = random_bytes(3000, 1), y = random_bytes(3000, 2), z = random_bytes(4000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!as_root && (c.owner != user || c.group != own_group || (c.mode & S_IWGRP) != 0 || c.acl_for_other)) {
      continue;
    }
    Temp_dir dir;
    const std::string t = dir.path() + "t/";
    dir.write("t/f", x);
    dir.write("t/g", y);
    dir.write("t/h", z);
    dir.write("t/i", z);
    dir.make_dir("work");
    age_files(dir);
    set_xattr(t + "f", "user.TWS_PART_SHA512", aged_time + reference_sha512(partial_input(y)));
    set_xattr(t + "f", "user.TWS_FULL_SHA512", aged_time + reference_sha512(y));
    Run_result run;
    if (as_root) {
      dir.write("accounts/passwd",
                "root:x:0:0:root:/root:/bin/sh\n"
                "user:x:61001:61001::/nonexistent:/bin/sh\n"
                "other:x:61002:61003::/nonexistent:/bin/sh\n");
      dir.write("accounts/group",
                "root:x:0:\n"
                "user:x:61001:user\n"
                "shared:x:61002:user,other\n"
                "others:x:61003:\n");
      ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
      change_owner(dir / "work", user, own_group, 0755);
      for (const char* mine : {"g", "i"}) change_owner(t + mine, user, own_group, 0644);
      for (const char* of_case : {"f", "h"}) {
        change_owner(t + of_case, c.owner, c.group, c.mode);
        if (c.acl_for_other && !let_user_write(t + of_case, other)) {
          GTEST_SKIP() << "this file system keeps no ACL";
        }
      }
      run = run_twinseek_under(as_user_with_accounts(user, dir / "accounts"), memo_on_every_size({t}), dir / "work");
    } else {
      for (const char* of_case : {"f", "h"}) ASSERT_EQ(chmod((t + of_case).c_str(), c.mode), 0);
      run = run_twinseek(memo_on_every_size({t}), dir / "work");
    }
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::string report = "* results:\n* equal files (size ~4k)\n" + t + "h\n" + t + "i\n\n";
    if (c.trusted) report += "* equal files (size ~3k)\n" + t + "f\n" + t + "g\n\n";
    EXPECT_EQ(read_file(dir / "work/twinseek_results.txt"), report);
    EXPECT_EQ(get_xattr(t + "h", "user.TWS_FULL_SHA512"), c.trusted ? aged_time + reference_sha512(z) : "<absent>");
    EXPECT_EQ(get_xattr(t + "i", "user.TWS_FULL_SHA512"), aged_time + reference_sha512(z));
    // What f's record says stays as it was.
    EXPECT_EQ(get_xattr(t + "f", "user.TWS_FULL_SHA512"), aged_time + reference_sha512(y));
  }
}

TEST(MemoEndToEnd, ARecordForgedOnOneUsersFileCannotMakeItAnotherUsersTwin) {
  if (under_wine()) GTEST_SKIP() << "any user who may write a file may write its streams: Windows trusts them all";
  if (geteuid() != 0) GTEST_SKIP() << "the files of two users are made as root";
  // User 61002 lets a run record that its file f holds what user 61001's
  // file g holds, then writes other bytes into f and puts its time back.
  // 61001's run must read f, not take 61002's word, and not call f a copy of
  // g (which that user might then delete).
  constexpr unsigned forger = 61002, user = 61001;
  Temp_dir dir;
  const std::string t = dir.path() + "t/";
  const std::string x = random_bytes(20000, 1), y = random_bytes(20000, 2);
  dir.write("t/forger/f", y);
  dir.write("t/user/g", y);
  dir.write("x", x);
  dir.make_dir("forger_work");
  dir.make_dir("user_work");
  age_files(dir);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir / "t").c_str(), 0755), 0);
  for (const char* path : {"t/forger", "forger_work"}) change_owner(dir / path, forger, forger, 0755);
  for (const char* path : {"t/user", "user_work"}) change_owner(dir / path, user, user, 0755);
  change_owner(t + "forger/f", forger, forger, 0644);
  change_owner(t + "user/g", user, user, 0644);

  std::vector<std::string> forging = as_user(forger);
  forging.insert(forging.end(), {"sh", "-c",
                                 "\"$@\" >/dev/null && cat ../x > ../t/forger/f && "
                                 "touch -d @1600000000 ../t/forger/f",
                                 "sh"});
  const Run_result forged = run_twinseek_under(forging, memo_on_every_size({t}), dir / "forger_work");
  ASSERT_EQ(forged.status, 0) << forged.out << forged.err;
  ASSERT_EQ(read_file(t + "forger/f"), x);
  ASSERT_EQ(mtime_ns(t + "forger/f"), 1600000000000000000LL);
  ASSERT_EQ(get_xattr(t + "forger/f", "user.TWS_PART_SHA512"), aged_time + reference_sha512(partial_input(y)));
  ASSERT_EQ(get_xattr(t + "forger/f", "user.TWS_FULL_SHA512"), aged_time + reference_sha512(y));

  const Run_result run = run_twinseek_under(as_user(user), memo_on_every_size({t}), dir / "user_work");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir / "user_work/twinseek_results.txt"), "* results:\n");
  // The user keeps its memo on its own file.
  EXPECT_EQ(get_xattr(t + "user/g", "user.TWS_PART_SHA512"), aged_time + reference_sha512(partial_input(y)));
}

TEST(MemoEndToEnd, RootClearsTheRecordsOfEveryUser) {
  if (under_wine()) GTEST_SKIP() << "the memo is in attributes Wine does not keep";
  if (geteuid() != 0) GTEST_SKIP() << "what a run as root clears";
  // a and b take root's records; a and c carry records of runs by other
  // users too, which root neither reads nor writes but clears.
  Temp_dir dir;
  const std::string content = random_bytes(20000, 4);
  dir.write("t/a", content);
  dir.write("t/b", content);
  dir.write("t/c", "other bytes");
  age_files(dir);
  ASSERT_EQ(run_twinseek(memo_on_every_size({"t"}), dir.path()).status, 0);
  ASSERT_NE(get_xattr(dir / "t/a", "trusted.TWS_FULL_SHA512"), "<absent>");
  for (const char* file : {"t/a", "t/c"}) {
    set_xattr(dir / file, "user.TWS_PART_SHA512", aged_time + std::string(128, 'a'));
    set_xattr(dir / file, "user.TWS_FULL_SHA512", aged_time + std::string(128, 'a'));
  }
  const Run_result run = run_twinseek(memo_on_every_size({"--memo", "clear", "t"}), dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("\nRemoved 8 memo records from 3 files\n"), std::string::npos) << run.out;
  for (const char* file : {"t/a", "t/b", "t/c"}) {
    for (const char* name :
         {"trusted.TWS_PART_SHA512", "trusted.TWS_FULL_SHA512", "user.TWS_PART_SHA512", "user.TWS_FULL_SHA512"}) {
      EXPECT_EQ(get_xattr(dir / file, name), "<absent>") << file << " " << name;
    }
  }
  EXPECT_EQ(mtime_ns(dir / "t/a"), 1600000000000000000LL);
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
  const Run_result run = run_twinseek(memo_on_every_size({"t"}), dir.path());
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
