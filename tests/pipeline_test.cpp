// End-to-end runs of the built program: the console text, the report file and
// the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace {

const std::string report_name = "twinseek_results.txt";

// The absolute path the program sees for `dir`, ending in '/'.
std::string real_path(const Temp_dir& dir) { return std::filesystem::canonical(dir.path()).string() + "/"; }

std::string lines(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += item + "\n";
  return text;
}

// Runs the program with standard error joined to standard output, so that the
// order in which lines of the two streams were written shows.
std::string run_joined(const std::vector<std::string>& arguments, const std::string& working_dir) {
  Temp_dir capture;
  const std::string out_path = capture / "joined";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  std::vector<std::string> words{TWINSEEK_BINARY};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, TWINSEEK_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " TWINSEEK_BINARY);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
  return read_file(out_path);
}

TEST(Pipeline, ConsoleShowsListStagesAndFinalLineWithFailuresInBetween) {
  Temp_dir dir;
  const std::string base = real_path(dir);
  dir.write("b/one.txt", "same content");
  dir.write("a/one.txt", "same content");
  const std::vector<std::string> arguments{"b", "gone", "a"};
  const std::string stage_1 = "starting with these directories:\n" + lines({base + "a/", base + "b/", base + "gone/"}) +
                              "(Stage 1/3) Scanning file tree\n";
  const std::string missing = "cannot change directory to [" + base + "gone/]\nNo such file or directory\n";
  const std::string stages_2_3 =
      "(Stage 2/3) Computing partial filehashes\n"
      "(Stage 3/3) Computing full filehashes\n"
      "Results saved into twinseek_results.txt file\n";

  EXPECT_EQ(after_banner(run_joined(arguments, dir.path())), stage_1 + missing + stages_2_3);

  const Run_result run = run_twinseek(arguments, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(after_banner(run.out), stage_1 + stages_2_3);
  EXPECT_EQ(run.err, missing);
  EXPECT_EQ(read_file(dir / report_name),
            "* results:\n* equal directories (size 12)\n" + lines({base + "a/", base + "b/"}) + "\n");
}

TEST(Pipeline, NoEnterableStartingDirectoryGivesTheHeaderAlone) {
  Temp_dir dir;
  const std::string base = real_path(dir);
  dir.write("plain.txt", "a file, not a directory");
  const Run_result run = run_twinseek({"missing", "plain.txt"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "cannot change directory to [" + base + "missing/]\nNo such file or directory\n" +
                         "cannot change directory to [" + base + "plain.txt/]\nNot a directory\n");
  EXPECT_EQ(read_file(dir / report_name), "* results:\n");
}

TEST(Pipeline, ExistingReportIsOverwritten) {
  Temp_dir dir;
  const std::string base = real_path(dir);
  std::string old_report;
  for (int i = 0; i < 200; ++i) old_report += "* an entry of an earlier run\n";
  dir.write(report_name, old_report);
  const std::string content = random_bytes(3000, 1);
  dir.write("data/x.bin", content);
  dir.write("data/y.bin", content);
  const Run_result run = run_twinseek({"data"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir / report_name),
            "* results:\n* equal files (size ~3k)\n" + lines({base + "data/x.bin", base + "data/y.bin"}) + "\n");
}

TEST(Pipeline, ReportIsWrittenInTheStartingWorkingDirectory) {
  Temp_dir dir;
  const std::string base = real_path(dir);
  dir.make_dir("work");
  const std::string content = random_bytes(4000, 2);
  dir.write("data/a/x.bin", content);
  dir.write("data/b/x.bin", content);
  dir.write("data/b/other.bin", random_bytes(4000, 3));
  // The digests of the files leave the process in data/a/ or data/b/; one
  // starting directory is given relative to the working directory.
  const Run_result run = run_twinseek({base + "data/a", "../data/b"}, dir / "work");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(
      read_file(dir / "work/twinseek_results.txt"),
      "* results:\n* equal files (size ~4k)\n" + lines({base + "data/a/x.bin", base + "work/../data/b/x.bin"}) + "\n");
  for (const char* elsewhere : {"data/a/", "data/b/", "data/", ""}) {
    EXPECT_EQ(read_file(dir / (elsewhere + report_name)), "<missing>") << elsewhere;
  }
}

// Runs over a tree with one pair of equal files from dir/work, where the
// report cannot be written for `error_text`.
void expect_report_failure(const Temp_dir& dir, const std::string& error_text) {
  const std::string base = real_path(dir);
  const Run_result run = run_twinseek({base + "data"}, dir / "work");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "cannot write report file [twinseek_results.txt]: " + error_text + "\n");
  EXPECT_EQ(after_banner(run.out), "starting with these directories:\n" + base +
                                       "data/\n"
                                       "(Stage 1/3) Scanning file tree\n"
                                       "(Stage 2/3) Computing partial filehashes\n"
                                       "(Stage 3/3) Computing full filehashes\n");
}

void prepare_failure_tree(const Temp_dir& dir) {
  dir.make_dir("work");
  dir.write("data/x.bin", "twice");
  dir.write("data/y.bin", "twice");
}

TEST(Pipeline, ReportThatCannotBeWrittenFailsTheRun) {
  struct Case {
    const char* what;
    std::function<void(const Temp_dir&)> prepare;
    std::string error_text;
  };
  const Case cases[] = {
      {"a directory of that name", [](const Temp_dir& dir) { dir.make_dir("work/" + report_name); }, "Is a directory"},
      {"a link to a full device",
       [](const Temp_dir& dir) { ASSERT_EQ(symlink("/dev/full", (dir / "work/" + report_name).c_str()), 0); },
       "No space left on device"},
      {"a link into a missing directory",
       [](const Temp_dir& dir) { ASSERT_EQ(symlink("nowhere/report", (dir / "work/" + report_name).c_str()), 0); },
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Temp_dir dir;
    prepare_failure_tree(dir);
    c.prepare(dir);
    expect_report_failure(dir, c.error_text);
  }
}

TEST(Pipeline, ReadOnlyReportFileFailsTheRunAndStaysAsItWas) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write a read-only file";
  Temp_dir dir;
  prepare_failure_tree(dir);
  dir.write("work/" + report_name, "kept as it was\n");
  ASSERT_EQ(chmod((dir / "work/" + report_name).c_str(), 0444), 0);
  expect_report_failure(dir, "Permission denied");
  EXPECT_EQ(read_file(dir / "work/" + report_name), "kept as it was\n");
}

TEST(Pipeline, WorkedExampleByteForByte) {
  Temp_dir dir;
  const std::string base = real_path(dir);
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
  EXPECT_EQ(after_banner(run.out), "starting with these directories:\n" +
                                       lines({base + "a/", base + "b/", base + "c/"}) +
                                       "(Stage 1/3) Scanning file tree\n"
                                       "(Stage 2/3) Computing partial filehashes\n"
                                       "(Stage 3/3) Computing full filehashes\n"
                                       "Results saved into twinseek_results.txt file\n");
  EXPECT_EQ(read_file(dir / report_name),
            "* results:\n"
            "* common files in directories (~12M)\n"
            "** directories:\n" +
                base + "a/\n" + base +
                "b/\n"
                "** files:\n"
                "p1.jpg\n"
                "p2.jpg\n"
                "p3.jpg\n"
                "\n"
                "* equal files (size ~5M)\n" +
                base + "a/x.bin\n" + base +
                "c/x.bin\n"
                "\n");
}

}  // namespace
