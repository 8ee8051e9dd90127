#include "entry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "name_set.h"
#include "support/test_support.h"

namespace {

TEST(StartingDirs, NormalisesAndFoldsArguments) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"/data"}, {"/data/"}},
      {{"/data", "/data/"}, {"/data/"}},
      {{"/d/x", "/c/y"}, {"/c/y/", "/d/x/"}},
      // Case-sensitive, and a prefix orders before its extensions.
      {{"/Data", "/data", "/dat"}, {"/Data/", "/dat/", "/data/"}},
      // Relative paths are made absolute against the working directory.
      {{"B", "A", "A/"}, {"/work/here/A/", "/work/here/B/"}},
      {{"./x"}, {"/work/here/./x/"}},
      {{"/"}, {"/"}},
      // Bytes that are not UTF-8 stay as they are and order as unsigned.
      {{"/\xff", "/a"}, {"/a/", "/\xff/"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> dirs = starting_dirs_from_arguments(c.arguments, "/work/here");
    // As the run lists them: in the order of their units.
    const Name_set listed(dirs.begin(), dirs.end());
    EXPECT_EQ(listed.size(), dirs.size()) << c.arguments.front();
    EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.end()), c.expected) << c.arguments.front();
  }
}

TEST(StartingDirs, WorkingDirOfTheRootGetsNoSecondSeparator) {
  EXPECT_EQ(starting_dirs_from_arguments({"tmp"}, "/"), std::vector<std::string>{"/tmp/"});
}

TEST(StartingDirs, EmptyArgumentIsSkippedWithAWord) {
  Captured_console console;
  EXPECT_EQ(starting_dirs_from_arguments({"", "/a", "/b", "/a/"}, "/w"), (std::vector<std::string>{"/a/", "/b/"}));
  EXPECT_EQ(console.err(), "skipping an empty directory argument\n");
}

TEST(EntryEndToEnd, NoArgumentPrintsBannerAndUsageOnly) {
  Temp_dir dir;
  const Run_result run = run_twinseek({}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(after_banner(run.out), usage_lines());
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"), "<missing>");
}

TEST(EntryEndToEnd, ListsStartingDirsOnceEachInOrderAsAbsolutePaths) {
  Temp_dir dir;
  dir.make_dir("A");
  dir.make_dir("B");
  // "A" and "A" with the platform's separator after it are one directory.
  const Run_result run = run_twinseek({"B", "A", shown_path("A/")}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(after_banner(run.out), console_of_run(shown_lines({dir.path() + "A/", dir.path() + "B/"})));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"), report_bytes("* results:\n"));
}

TEST(EntryEndToEnd, TrailingForwardSlashIsNoSeparatorOnWindows) {
  if (!under_wine()) GTEST_SKIP() << "on POSIX the forward slash is the separator";
  Temp_dir dir;
  dir.make_dir("A");
  // Only a backslash counts as the closing separator: "A/" gets one after it,
  // and "A\" is a second spelling of the same directory, scanned once.
  const Run_result run = run_twinseek({"A/", "A\\"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(after_banner(run.out), console_of_run(shown_path(dir.path()) + "A/\\\n"));
  EXPECT_EQ(run.err,
            shown_path(dir.path()) + "A\\ is the same directory as " + shown_path(dir.path()) + "A/\\: scanned once\n");
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"), report_bytes("* results:\n"));
}

TEST(EntryEndToEnd, UnknownLocaleInTheEnvironmentDoesNotStopTheRun) {
  Temp_dir dir;
  dir.make_dir("A");
  setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
  const Run_result run = run_twinseek({"A"}, dir.path());
  unsetenv("LC_ALL");
  EXPECT_EQ(run.status, 0);
  // Wine's own font set-up may warn about the locale on the same stream, in
  // its own encoding; the program itself says nothing there.
  if (!under_wine()) {
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(after_banner(run.out),
            console_of_run(shown_lines({std::filesystem::canonical(dir.path()).string() + "/A/"})));
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"), report_bytes("* results:\n"));
}

}  // namespace
