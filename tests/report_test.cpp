#include "report.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/digest_here.h"
#include "support/test_support.h"

namespace {

TEST(ApproxSizeText, RoundsDownInDecimalUnits) {
  struct Case {
    std::uint64_t size;
    std::string expected;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {1000, "1000"},
      {1001, "~1k"},
      {999999, "~999k"},
      {1000000, "~1000k"},
      {1000001, "~1M"},
      {1999999, "~1M"},
      {12000000, "~12M"},
      {1000000000, "~1000M"},
      {1000000001, "~1G"},
      {10737418240ULL, "~10G"},
      {5000000000000ULL, "~5000G"},
      // Quotients that do not fit in 32 bits are printed in full.
      {4294967296ULL * 1000000000ULL + 999999999ULL, "~4294967296G"},
      {9223372036854775808ULL, "~9223372036G"},
      {18446744073709551615ULL, "~18446744073G"},
  };
  for (const Case& c : cases) EXPECT_EQ(approx_size_text(c.size), c.expected) << c.size;
}

TEST(EncodeReportText, KeepsTheBytesAsTheyAre) {
  const std::string texts[] = {
      "", "* results:\n", "line\r\nend\n", std::string("nul\0inside", 10), "\xff\xfe\x80 not UTF-8 \xc3\xa9\n",
  };
  for (const std::string& text : texts) EXPECT_EQ(encode_report_text(text.data(), text.size()), text);
}

std::string report_of(const Results& results, bool with_covered = false) {
  std::ostringstream stream;
  write_report(stream, results, with_covered);
  return stream.str();
}

TEST(WriteReport, EmptyResultsGiveTheHeaderAlone) { EXPECT_EQ(report_of(Results{}), "* results:\n"); }

// A digest text made of one repeated digit.
Digest digest_of(char digit) { return digest_of_text(std::string(128, digit)); }

TEST(WriteReport, EntriesInTheirTextFromTheLargestSizeDown) {
  // The digests are for the JSON report: the text leaves them out.
  Results results;
  results[2000].insert(
      Equal_group{false, 2000, {"/data/b/x.bin", "/data/a/x.bin", "/data/c/x.bin"}, digest_of('1'), 0, {}});
  results[12000000].insert(Common_files_group{{"/data/b/", "/data/a/"},
                                              {"p3.jpg", "p1.jpg", "p2.jpg"},
                                              12000000,
                                              {{digest_of('2'), {"/data/a/p1.jpg", "/data/b/p1.jpg"}}},
                                              0,
                                              {}});
  results[5000000000000ULL].insert(
      Equal_group{true, 5000000000000ULL, {"/vol/one/", "/vol/two/"}, digest_of('3'), 0, {}});
  results[7].insert(Equal_group{false, 7, {"/n/\xff.txt", "/n/a.txt"}, digest_of('4'), 0, {}});
  EXPECT_EQ(report_of(results),
            "* results:\n"
            "* equal directories (size ~5000G)\n"
            "/vol/one/\n"
            "/vol/two/\n"
            "\n"
            "* common files in directories (~12M)\n"
            "** directories:\n"
            "/data/a/\n"
            "/data/b/\n"
            "** files:\n"
            "p1.jpg\n"
            "p2.jpg\n"
            "p3.jpg\n"
            "\n"
            "* equal files (size ~2k)\n"
            "/data/a/x.bin\n"
            "/data/b/x.bin\n"
            "/data/c/x.bin\n"
            "\n"
            "* equal files (size 7)\n"
            "/n/a.txt\n"
            "/n/\xff.txt\n"
            "\n");
}

TEST(WriteReport, ItemsUnderOneSizeAreOrderedByContent) {
  // Inserted in the reverse of the expected order: common files come first,
  // then equal groups ordered by kind (files first) and then by their paths;
  // the digests, in the opposite order, do not decide.
  Results results;
  results[5000].insert(Equal_group{true, 5000, {"/z/", "/y/"}, digest_of('0'), 0, {}});
  results[5000].insert(Equal_group{false, 5000, {"/q/2", "/q/1"}, digest_of('1'), 0, {}});
  results[5000].insert(Equal_group{false, 5000, {"/p/2", "/p/1"}, digest_of('2'), 0, {}});
  results[5000].insert(Common_files_group{{"/m/", "/n/"}, {"a", "b", "c"}, 5000, {{digest_of('3'), {"/m/a"}}}, 0, {}});
  results[5000].insert(Common_files_group{{"/k/", "/l/"}, {"a", "b", "c"}, 5000, {{digest_of('4'), {"/k/a"}}}, 0, {}});
  results[5000].insert(Covered_directory{5000, "/c/", {{"/y/", 5000}}});
  results[5000].insert(Covered_directory{5000, "/b/", {{"/z/", 5000}}});
  const std::string without_covered =
      "* results:\n"
      "* common files in directories (~5k)\n** directories:\n/k/\n/l/\n** files:\na\nb\nc\n\n"
      "* common files in directories (~5k)\n** directories:\n/m/\n/n/\n** files:\na\nb\nc\n\n"
      "* equal files (size ~5k)\n/p/1\n/p/2\n\n"
      "* equal files (size ~5k)\n/q/1\n/q/2\n\n"
      "* equal directories (size ~5k)\n/y/\n/z/\n\n";
  EXPECT_EQ(report_of(results), without_covered);
  // The covered directories come last, by path.
  EXPECT_EQ(report_of(results, true), without_covered +
                                          "* covered directory (~5k)\n/b/\n** copies in:\n/z/\n\n"
                                          "* covered directory (~5k)\n/c/\n** copies in:\n/y/\n\n");
}

TEST(WriteReport, CoveredDirectoryNamesThreeDirectoriesOfItsCopiesAndCountsTheRest) {
  struct Case {
    std::vector<Covered_directory::Copies_in> copies_in;
    std::string listed;
  };
  const Case cases[] = {
      {{{"/a/", 3}}, "/a/\n"},
      {{{"/a/", 3}, {"/b/\n", 2}, {"/c/", 1}}, "/a/\n/b/\\x0A\n/c/\n"},
      {{{"/a/", 3}, {"/b/", 2}, {"/c/", 1}, {"/d/", 1}}, "/a/\n/b/\n/c/\n... and 1 more\n"},
      {{{"/a/", 9}, {"/b/", 8}, {"/c/", 7}, {"/d/", 6}, {"/e/", 5}, {"/f/", 4}}, "/a/\n/b/\n/c/\n... and 3 more\n"},
  };
  for (const Case& c : cases) {
    Results results;
    results[1234567].insert(Covered_directory{1234567, "/old\x1b/", c.copies_in});
    EXPECT_EQ(report_of(results, true),
              "* results:\n* covered directory (~1M)\n/old\\x1B/\n** copies in:\n" + c.listed + "\n");
  }
}

TEST(WriteReport, WorkersMakeTheSameTextInTheSameOrderOverManyRounds) {
  // Enough entries for several rounds of texts, with and without covered
  // directories among them.
  Results results;
  std::string expected = "* results:\n";
  std::string expected_with_covered = expected;
  for (std::uint64_t size = 40000; size > 0; --size) {
    const std::string path = "/d/" + std::to_string(size);
    results[size].insert(Equal_group{false, size, {path + "a", path + "b"}, digest_of('2'), size, {}});
    const std::string equal = "* equal files (size " + approx_size_text(size) + ")\n" + path + "a\n" + path + "b\n\n";
    expected += equal;
    expected_with_covered += equal;
    if (size % 3 == 0) {
      results[size].insert(Covered_directory{size, path + "/", {{"/c/", 1}}});
      expected_with_covered +=
          "* covered directory (" + approx_size_text(size) + ")\n" + path + "/\n** copies in:\n/c/\n\n";
    }
  }
  for (const unsigned workers : {1u, 2u, 5u}) {
    for (const bool with_covered : {false, true}) {
      std::ostringstream stream;
      write_report(stream, results, with_covered, workers);
      EXPECT_EQ(stream.str(), with_covered ? expected_with_covered : expected)
          << workers << " workers, covered " << with_covered;
    }
  }
}

// The file a report is written to before it takes its place, which may have
// no name yet: reached through the descriptor that writes it.
std::string file_being_written(const platform::Report_file& file) {
  return "/proc/self/fd/" + std::to_string(file.handle());
}

TEST(ReportSink, EveryFlushReachesTheFile) {
  Temp_dir dir;
  platform::Report_file file;
  ASSERT_TRUE(file.create(dir / "report.txt"));
  const std::string written = file_being_written(file);
  Report_sink sink(file);
  native_ostream stream(&sink);
  stream << "* results:\n" << std::flush;
  EXPECT_EQ(read_file(written), "* results:\n");

  // More than the sink holds: what fills its buffer goes out before any flush,
  // and nothing is lost or reordered at the buffer's edges.
  std::string long_text;
  for (int i = 0; long_text.size() < 3 * Report_sink::buffer_size; ++i) long_text += std::to_string(i) + ",";
  stream << long_text;
  const std::string before_flush = read_file(written);
  EXPECT_GT(before_flush.size(), std::string("* results:\n").size());
  EXPECT_EQ(before_flush, ("* results:\n" + long_text).substr(0, before_flush.size()));
  stream << "\n" << std::flush;
  EXPECT_EQ(read_file(written), "* results:\n" + long_text + "\n");
  EXPECT_FALSE(sink.failed());
  EXPECT_TRUE(stream.good());
  // Nothing stands under the final name until the report is complete.
  EXPECT_EQ(read_file(dir / "report.txt"), "<missing>");
  EXPECT_TRUE(file.commit());
  EXPECT_EQ(read_file(dir / "report.txt"), "* results:\n" + long_text + "\n");
  EXPECT_EQ(entry_count(dir.path()), 1u);
}

TEST(ReportFile, AReportOfManyMegabytesWrittenInPiecesReachesItsNameWhole) {
  // Past the point where the written pages are sent on ahead of the commit,
  // more than once, and in pieces that do not fall on its edges.
  Temp_dir dir;
  platform::Report_file file;
  ASSERT_TRUE(file.create(dir / "report.txt"));
  std::string expected;
  for (int piece = 0; expected.size() < (9u << 20); ++piece) {
    const std::string text(1000003 + piece, static_cast<char>('a' + piece % 26));
    ASSERT_TRUE(file.write(text.data(), text.size()));
    expected += text;
  }
  ASSERT_TRUE(file.commit());
  EXPECT_TRUE(read_file(dir / "report.txt") == expected);
}

// Lowers the process's file size limit for the life of the object, with the
// signal that exceeding it raises ignored, so that a write fails with EFBIG.
class File_size_limit {
 public:
  explicit File_size_limit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~File_size_limit() { lift(); }
  void lift() {
    if (lifted_) return;
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
    lifted_ = true;
  }

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = nullptr;
  bool lifted_ = false;
};

TEST(ReportSink, WritesNothingMoreAfterAFailedWrite) {
  Temp_dir dir;
  platform::Report_file file;
  ASSERT_TRUE(file.create(dir / "report.txt"));
  const std::string written = file_being_written(file);
  Report_sink sink(file);
  native_ostream stream(&sink);
  {
    File_size_limit limit(16);
    stream << "0123456789abcdefXYZ" << std::flush;
    limit.lift();
  }
  EXPECT_TRUE(sink.failed());
  EXPECT_TRUE(stream.bad());
  EXPECT_EQ(platform::error_text(file.last_error()), "File too large");
  EXPECT_EQ(read_file(written), "0123456789abcdef");
  // The file could take more now; the sink must not write a later part after
  // a lost one.
  stream.clear();
  stream << "later entry\n" << std::flush;
  EXPECT_TRUE(sink.failed());
  EXPECT_EQ(read_file(written), "0123456789abcdef");
}

TEST(ReportEndToEnd, NamesCannotForgeLinesOrSteerATerminal) {
  if (under_wine()) GTEST_SKIP() << "Wine cannot pass names holding control characters through";
  // A directory whose name holds line breaks would add a finding of its own
  // making to the report; an escape sequence would reach the terminal.
  Temp_dir dir;
  const std::string base = dir.real_path();
  const std::string forged = "x\n* equal files (size ~9G)\n/etc/passwd\n";
  const std::string content = random_bytes(2000, 4);
  dir.write("\x1b[31mstart/" + forged + "/a", content);
  dir.write("\x1b[31mstart/" + forged + "/b", content);
  const Run_result run = run_twinseek({"\x1b[31mstart"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::string shown_start = base + "\\x1B[31mstart/";
  EXPECT_EQ(after_banner(run.out), console_of_run(shown_start + "\n"));
  const std::string shown_dir = shown_start + "x\\x0A* equal files (size ~9G)\\x0A/etc/passwd\\x0A/";
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"),
            "* results:\n* equal files (size ~2k)\n" + shown_dir + "a\n" + shown_dir + "b\n\n");
}

}  // namespace
