// End-to-end runs of the built program: the console text, the report file and
// the exit status.
#include "pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/digest_here.h"
#include "support/test_support.h"

namespace {

const std::string report_name = "twinseek_results.txt";

// The absolute path the program sees for `dir`, ending in '/'.
TEST(PipelineEndToEnd, ConsoleShowsListStagesAndFinalLineWithFailuresInBetween) {
  Temp_dir dir;
  const std::string base = dir.real_path();
  dir.write("b/one.txt", "same content");
  dir.write("a/one.txt", "same content");
  const std::vector<std::string> arguments{"b", "gone", "a"};
  const std::string stage_1 = "starting with these directories:\n" +
                              shown_lines({base + "a/", base + "b/", base + "gone/"}) +
                              "(Stage 1/3) Scanning file tree\n";
  const std::string missing = "cannot change directory to [" + shown_path(base + "gone/") + "]\n" +
                              system_error_text("No such file or directory", 2) + "\n";
  const std::string stages_2_3 =
      "(Stage 2/3) Computing partial filehashes\n"
      "(Stage 3/3) Computing full filehashes\n"
      "Results saved into twinseek_results.txt file\n";

  // The report is written from the others, and the exit status says one
  // could not be scanned.
  const Run_result joined = run_twinseek_joined(arguments, dir.path());
  EXPECT_EQ(joined.status, 4);
  EXPECT_EQ(after_banner(joined.out), stage_1 + missing + stages_2_3);

  const Run_result run = run_twinseek(arguments, dir.path());
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(after_banner(run.out), stage_1 + stages_2_3);
  EXPECT_EQ(run.err, missing);
  EXPECT_EQ(read_file(dir / report_name), report_bytes("* results:\n* equal directories (size 12)\n" +
                                                       shown_lines({base + "a/", base + "b/"}) + "\n"));
}

TEST(PipelineEndToEnd, NoEnterableStartingDirectoryGivesTheHeaderAlone) {
  Temp_dir dir;
  const std::string base = dir.real_path();
  dir.write("plain.txt", "a file, not a directory");
  const Run_result run = run_twinseek({"missing", "plain.txt"}, dir.path());
  EXPECT_EQ(run.status, 4);
  // Wine calls the name of a file with a separator after it an invalid name.
  EXPECT_EQ(run.err, "cannot change directory to [" + shown_path(base + "missing/") + "]\n" +
                         system_error_text("No such file or directory", 2) + "\n" + "cannot change directory to [" +
                         shown_path(base + "plain.txt/") + "]\n" + system_error_text("Not a directory", 123) + "\n");
  EXPECT_EQ(read_file(dir / report_name), report_bytes("* results:\n"));
}

TEST(PipelineEndToEnd, ExistingReportIsOverwritten) {
  Temp_dir dir;
  const std::string base = dir.real_path();
  std::string old_report;
  for (int i = 0; i < 200; ++i) old_report += "* an entry of an earlier run\n";
  dir.write(report_name, old_report);
  const std::string content = random_bytes(3000, 1);
  dir.write("data/x.bin", content);
  dir.write("data/y.bin", content);
  const Run_result run = run_twinseek({"data"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir / report_name), report_bytes("* results:\n* equal files (size ~3k)\n" +
                                                       shown_lines({base + "data/x.bin", base + "data/y.bin"}) + "\n"));
}

TEST(PipelineEndToEnd, TheReportsBeingWrittenAreNoPartOfTheScanAnEarlierReportIs) {
  // The working directory a/ lies in the scanned tree. The empty temporary
  // reports would pair with b/e and make a/ equal b/, which holds one file
  // more.
  for (const bool with_json : {false, true}) {
    SCOPED_TRACE(with_json ? "with the JSON report" : "the text report alone");
    Temp_dir dir;
    for (const char* top : {"t/a/", "t/b/"}) {
      dir.write(std::string(top) + "p", random_bytes(3000, 1));
      dir.write(std::string(top) + "q", random_bytes(2000, 2));
    }
    dir.write("t/b/e", "");
    const std::string base = dir.real_path();
    std::vector<std::string> arguments{dir / "t"};
    if (with_json) arguments.insert(arguments.end(), {"--json", "findings.json"});
    const Run_result run = run_twinseek(arguments, dir / "t/a");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::string pairs = "* equal files (size ~3k)\n" + shown_lines({base + "t/a/p", base + "t/b/p"}) +
                              "\n* equal files (size ~2k)\n" + shown_lines({base + "t/a/q", base + "t/b/q"}) + "\n";
    EXPECT_EQ(read_file(dir / "t/a/twinseek_results.txt"), report_bytes("* results:\n" + pairs));
    // The report the first run left is a file of a/ like any other: a/ and
    // b/ hold one file each that no other does.
    const Run_result again = run_twinseek(arguments, dir / "t/a");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(read_file(dir / "t/a/twinseek_results.txt"), report_bytes("* results:\n" + pairs));
  }
}

TEST(PipelineEndToEnd, ReportIsWrittenInTheStartingWorkingDirectory) {
  Temp_dir dir;
  const std::string base = dir.real_path();
  dir.make_dir("work");
  const std::string content = random_bytes(4000, 2);
  dir.write("data/a/x.bin", content);
  dir.write("data/b/x.bin", content);
  dir.write("data/b/other.bin", random_bytes(4000, 3));
  // The digests of the files leave the process in data/a/ or data/b/; one
  // starting directory is given relative to the working directory.
  const Run_result run = run_twinseek({base + "data/a", shown_path("../data/b")}, dir / "work");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir / "work/twinseek_results.txt"),
            report_bytes("* results:\n* equal files (size ~4k)\n" +
                         shown_lines({base + "data/a/x.bin", base + "work/../data/b/x.bin"}) + "\n"));
  for (const char* elsewhere : {"data/a/", "data/b/", "data/", ""}) {
    EXPECT_EQ(read_file(dir / (elsewhere + report_name)), "<missing>") << elsewhere;
  }
}

void prepare_failure_tree(const Temp_dir& dir) {
  dir.make_dir("work");
  dir.write("data/x.bin", "twice");
  dir.write("data/y.bin", "twice");
}

TEST(PipelineEndToEnd, ReportReplacesALinkWithoutWritingThroughIt) {
  // As root, a report written through a link planted in the working
  // directory would overwrite any file on the system.
  const char* const targets[] = {"victim.txt", "missing/report"};
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    Temp_dir dir;
    const std::string base = dir.real_path();
    prepare_failure_tree(dir);
    dir.write("victim.txt", "must stay\n");
    ASSERT_EQ(symlink((base + target).c_str(), (dir / "work/" + report_name).c_str()), 0);
    const Run_result run = run_twinseek({base + "data"}, dir / "work");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir / "victim.txt"), "must stay\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "work/" + report_name)));
    EXPECT_EQ(read_file(dir / "work/" + report_name),
              report_bytes("* results:\n* equal files (size 5)\n" +
                           shown_lines({base + "data/x.bin", base + "data/y.bin"}) + "\n"));
  }
}

TEST(PipelineEndToEnd, ReportThatCannotBeWrittenLeavesTheOldOneAsItWas) {
  if (under_wine()) GTEST_SKIP() << "Wine runs as the user who owns the prefix";
  struct Case {
    const char* what;
    mode_t work_mode;
    mode_t report_mode;
  };
  // A read-only report is the user's word that it must not change; a
  // directory the user may not write takes no temporary file.
  const Case cases[] = {{"a read-only report", 0777, 0444}, {"a directory the user may not write", 0555, 0666}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Temp_dir dir;
    const std::string base = dir.real_path();
    prepare_failure_tree(dir);
    dir.write("work/" + report_name, "kept as it was\n");
    open_to_everyone(dir);
    ASSERT_EQ(chmod((dir / "work/" + report_name).c_str(), c.report_mode), 0);
    ASSERT_EQ(chmod((dir / "work").c_str(), c.work_mode), 0);
    const Run_result run = run_twinseek_under(unprivileged(), {base + "data"}, dir / "work");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "cannot write report file [twinseek_results.txt]: Permission denied\n");
    EXPECT_EQ(read_file(dir / "work/" + report_name), "kept as it was\n");
    EXPECT_EQ(entry_count(dir / "work"), 1u);
  }
}

TEST(PipelineEndToEnd, DeletedWorkingDirectoryStopsTheRunBeforeTheScan) {
  if (under_wine()) GTEST_SKIP() << "Wine keeps no handle on a deleted working directory";
  // Relative arguments taken against "/" would scan and tag another tree.
  Temp_dir dir;
  dir.make_dir("doomed");
  const Run_result run =
      run_twinseek_under({"sh", "-c", "cd \"$0\" && rmdir \"$0\" && exec \"$@\"", dir / "doomed"}, {"tmp"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "cannot tell the working directory: No such file or directory\n");
  EXPECT_EQ(after_banner(run.out), "");
}

TEST(PipelineEndToEnd, NeitherChangesDirectoryNorFollowsAListedEntry) {
  if (under_wine()) GTEST_SKIP() << "strace follows the native program";
  if (!can_trace_processes()) GTEST_SKIP() << "strace is not installed, or may not trace processes here";
  Temp_dir dir;
  const std::string base = dir.real_path();
  const std::string content = random_bytes(3000, 4);
  dir.write("data/a/x.bin", content);
  dir.write("data/b/x.bin", content);
  dir.write("data/b/y.bin", random_bytes(3000, 5));
  const std::string trace = dir / "trace";
  const Run_result run = run_twinseek_under(
      {"strace", "-f", "-o", trace, "-e", "trace=chdir,fchdir,open,openat,openat2"}, {base + "data"}, dir.path());
  EXPECT_EQ(run.status, 0);
  std::istringstream lines(read_file(trace));
  std::string line;
  std::size_t opens_below = 0;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.find("chdir("), std::string::npos) << line;
    // Every open of an entry found in a listing is relative to a directory
    // descriptor and refuses links; through openat2, where the kernel has
    // it, it refuses a mount too.
    const bool through_openat2 = line.find("openat2(") != std::string::npos;
    if ((through_openat2 || line.find("openat(") != std::string::npos) && line.find("AT_FDCWD") == std::string::npos) {
      ++opens_below;
      const bool reopens_itself = line.find(", \".\",") != std::string::npos;
      EXPECT_TRUE(reopens_itself || line.find("O_NOFOLLOW") != std::string::npos) << line;
      if (through_openat2) {
        EXPECT_NE(line.find("RESOLVE_NO_XDEV"), std::string::npos) << line;
        EXPECT_NE(line.find("RESOLVE_NO_SYMLINKS"), std::string::npos) << line;
      }
    }
  }
  // a/ and b/ twice (scan, digests), the three files in two passes at least.
  EXPECT_GE(opens_below, 8u);
}

// The system calls each file of dir/t named in `names` costs a run, by
// name, from a trace that names each descriptor's file (strace -y): the
// calls on the file's own descriptor, and the opens that give it one.
std::map<std::string, std::map<std::string, int>> calls_by_file(const Temp_dir& dir,
                                                                const std::vector<std::string>& names,
                                                                std::vector<std::string> options) {
  const std::string trace = dir / "calls.txt";
  options.insert(options.end(), {"-j", "1", "--reader", "all", "-o", dir / "report.txt", "t"});
  const Run_result run = run_twinseek_under(
      {"strace", "-f", "-y", "-o", trace, "-e", "trace=openat,openat2,statx,pread64,fgetxattr,fsetxattr,close"},
      options, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  // Each file's name as the trace shows a descriptor of it.
  std::vector<std::pair<std::string, std::string>> shown;
  for (const std::string& name : names) {
    std::string own = "<";
    own += dir.real_path();
    own += "t/";
    own += name;
    own += '>';
    shown.emplace_back(name, std::move(own));
  }
  std::map<std::string, std::map<std::string, int>> calls;
  std::istringstream lines(read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    // "PID  name(first, ...) = result"
    const std::size_t name_start = line.find_first_not_of("0123456789 ");
    const std::size_t open_paren = line.find('(');
    const std::size_t result = line.rfind(" = ");
    if (name_start == std::string::npos || open_paren == std::string::npos || result == std::string::npos) continue;
    const std::string_view view(line);
    const std::string_view call = view.substr(name_start, open_paren - name_start);
    const std::string_view first = view.substr(open_paren + 1, line.find_first_of(",)", open_paren) - open_paren - 1);
    const bool opens = call == "openat" || call == "openat2";
    for (const auto& [name, own] : shown) {
      if (opens ? view.substr(result).find(own) != std::string_view::npos : first.ends_with(own)) {
        ++calls[name][opens ? "open" : call == "pread64" ? "pread" : std::string(call)];
      }
    }
  }
  std::filesystem::remove(trace);
  return calls;
}

TEST(PipelineEndToEnd, EachFileCostsOnlyTheSystemCallsItsDigestsNeed) {
  if (under_wine()) GTEST_SKIP() << "strace follows the native program";
  if (!can_trace_processes()) GTEST_SKIP() << "strace is not installed, or may not trace processes here";
  // Pairs read once, whole, for both digests: one no longer than its two
  // ends, one longer, one of several pages; and a pair that keeps a memo of
  // each digest.
  const std::vector<std::pair<std::string, int>> pairs{
      {"tiny", 100}, {"small", 3000}, {"pages", 16000}, {"large", 20000}};
  using Calls = std::map<std::string, int>;
  // Per visit of a stage: an open, a check of what was opened, the reads, a
  // check after them, a close; a memo's record asked for and stored, the
  // full one in a second run beside the partial one, whose stage then reads
  // nothing and the full stage never comes. A file read whole keeps only
  // the full record, where --memo-min-size lets it; by default (no memo under
  // 16 KiB) it keeps none, is read again, and with no record to ask for is
  // checked once, after its read.
  const Calls whole_first{{"open", 1}, {"statx", 2}, {"pread", 1}, {"fgetxattr", 1}, {"fsetxattr", 1}, {"close", 1}};
  const Calls whole_second{{"open", 1}, {"statx", 1}, {"fgetxattr", 1}, {"close", 1}};
  const Calls whole_unkept{{"open", 1}, {"statx", 1}, {"pread", 1}, {"close", 1}};
  const Calls large_first{{"open", 2}, {"statx", 4}, {"pread", 3}, {"fgetxattr", 2}, {"fsetxattr", 2}, {"close", 2}};
  const Calls large_second{{"open", 1}, {"statx", 1}, {"fgetxattr", 2}, {"close", 1}};
  const struct {
    std::vector<std::string> options;
    Calls whole_first, whole_second;
  } cases[] = {{{}, whole_unkept, whole_unkept}, {{"--memo-min-size", "0"}, whole_first, whole_second}};
  for (const auto& [options, whole_in_first, whole_in_second] : cases) {
    SCOPED_TRACE(options.empty() ? "by default" : options[0] + " " + options[1]);
    Temp_dir dir;
    std::vector<std::string> names;
    for (const auto& [name, size] : pairs) {
      const std::string content = random_bytes(static_cast<std::size_t>(size), static_cast<unsigned>(size));
      for (const char* copy : {"1", "2"}) {
        dir.write("t/" + name + copy, content);
        names.push_back(name + copy);
      }
    }
    age_files(dir);
    const auto expected = [&](const Calls& whole, const Calls& large) {
      std::map<std::string, Calls> calls;
      for (const std::string& name : names) calls[name] = name.starts_with("large") ? large : whole;
      return calls;
    };
    EXPECT_EQ(calls_by_file(dir, names, options), expected(whole_in_first, large_first));
    EXPECT_EQ(calls_by_file(dir, names, options), expected(whole_in_second, large_second));
  }
}

TEST(PipelineEndToEnd, WorkedExampleByteForByte) {
  Temp_dir dir;
  const std::string base = dir.real_path();
  unsigned seed = 10;
  for (const std::string name : {"p1.jpg", "p2.jpg", "p3.jpg"}) {
    const std::string picture = random_bytes(2000000, ++seed);
    dir.write("a/" + name, picture);
    dir.write("b/" + name, picture);
  }
  const std::string archive = random_bytes(5000000, 20);
  dir.write("a/x.bin", archive);
  dir.write("c/x.bin", archive);
  const Run_result run = run_twinseek({"a", "b", "c"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(after_banner(run.out), console_of_run(shown_lines({base + "a/", base + "b/", base + "c/"})));
  EXPECT_EQ(read_file(dir / report_name), report_bytes("* results:\n"
                                                       "* common files in directories (~12M)\n"
                                                       "** directories:\n" +
                                                       shown_lines({base + "a/", base + "b/"}) +
                                                       "** files:\n"
                                                       "p1.jpg\n"
                                                       "p2.jpg\n"
                                                       "p3.jpg\n"
                                                       "\n"
                                                       "* equal files (size ~5M)\n" +
                                                       shown_lines({base + "a/x.bin", base + "c/x.bin"}) + "\n"));
}

TEST(PipelineEndToEnd, RunEndedByASignalLeavesTheOldReportAndNoTemporaryFile) {
  if (under_wine()) GTEST_SKIP() << "gdb stops the native program";
  if (!can_trace_processes()) GTEST_SKIP() << "gdb is not installed, or may not trace processes here";
  Temp_dir dir;
  prepare_failure_tree(dir);
  dir.write("work/" + report_name, "an earlier report\n");
  dir.write("work/findings.json", "{}\n");
  // Stopped once the scan is done, when both temporary files exist, and
  // ended there as an interrupt or a shutdown would end it.
  const Run_result run = run_twinseek_under(
      {"timeout", "120", "gdb", "-q", "-batch", "-ex", "set disable-randomization off", "-ex",
       "set startup-with-shell off", "-ex", "break run_partial_stage", "-ex", "run", "-ex", "signal SIGTERM", "--args"},
      {"--json", "findings.json", dir / "data"}, dir / "work");
  // Ended before it wrote anything; a process killed outright would leave its
  // temporary files behind.
  EXPECT_NE(run.out.find("signal SIGTERM"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Results saved"), std::string::npos) << run.out;
  EXPECT_EQ(read_file(dir / "work/" + report_name), "an earlier report\n");
  EXPECT_EQ(read_file(dir / "work/findings.json"), "{}\n");
  EXPECT_EQ(entry_count(dir / "work"), 2u);
}

}  // namespace
