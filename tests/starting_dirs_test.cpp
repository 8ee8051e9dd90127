// Starting directories are scanned once each: arguments that name one
// directory fold into the first, and one that another's scan reaches is
// scanned as part of it.
#include "starting_dirs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

TEST(StartingDirsEndToEnd, ArgumentsNamingOneDirectoryAreScannedOnce) {
  struct Case {
    std::vector<std::string> arguments;
    // The second argument as the run spells it, below the temporary directory.
    std::string folded;
  };
  const Case cases[] = {
      {{"P", "P//"}, "P//"},
      {{"P", "./P"}, "./P/"},
      {{"P", "P-link"}, "P-link/"},
      {{"P", "P/q/.."}, "P/q/../"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folded);
    if (under_wine() && c.folded == "P-link/") continue;  // Wine follows links in its own way
    Temp_dir dir;
    const std::string base = dir.real_path();
    dir.write("P/a.bin", random_bytes(1200, 1));
    dir.write("P/q/b.bin", random_bytes(1300, 2));
    ASSERT_EQ(symlink("P", (dir / "P-link").c_str()), 0);
    std::vector<std::string> arguments = c.arguments;
    for (std::string& argument : arguments) argument = shown_path(argument);
    const Run_result run = run_twinseek(arguments, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, shown_path(base + c.folded) + " is the same directory as " + shown_path(base + "P/") +
                           ": scanned once\n");
    EXPECT_EQ(after_banner(run.out), console_of_run(shown_lines({base + "P/"})));
    EXPECT_EQ(read_file(dir / "twinseek_results.txt"), report_bytes("* results:\n"));
  }
}

TEST(StartingDirsEndToEnd, StartingDirectoryTheOuterScanReachesIsPartOfIt) {
  // f1 and its copy lie in A and A/sub: named as starting directories of
  // their own, sub would hold the copy in a tree apart and the pair would
  // be lost.
  Temp_dir dir;
  const std::string base = dir.real_path();
  const std::string content = random_bytes(2000, 3);
  dir.write("A/f1", content);
  dir.write("A/sub/f1copy", content);
  dir.write("A/sub/own", random_bytes(100, 4));
  const Run_result run = run_twinseek({"A", shown_path("A/sub")}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            shown_path(base + "A/sub/") + " lies inside " + shown_path(base + "A/") + ": scanned as part of it\n");
  EXPECT_EQ(after_banner(run.out), console_of_run(shown_lines({base + "A/", base + "A/sub/"})));
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"),
            report_bytes("* results:\n* equal files (size ~2k)\n" +
                         shown_lines({base + "A/f1", base + "A/sub/f1copy"}) + "\n"));
}

TEST(StartingDirsEndToEnd, StartingDirectoryReachedThroughALinkIsScannedUnderTheOuterName) {
  if (under_wine()) GTEST_SKIP() << "Wine follows links in its own way";
  // "0-link" names A/sub and sorts before A: it is scanned first, then found
  // again inside A, and its files are reported under A's name.
  Temp_dir dir;
  const std::string base = dir.real_path();
  const std::string content = random_bytes(2000, 3);
  dir.write("A/f1", content);
  dir.write("A/sub/f1copy", content);
  dir.write("A/sub/own", random_bytes(100, 4));
  ASSERT_EQ(symlink("A/sub", (dir / "0-link").c_str()), 0);
  const Run_result run = run_twinseek({"A", "0-link"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, base + "0-link/ lies inside " + base + "A/: scanned as part of it\n");
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"),
            "* results:\n* equal files (size ~2k)\n" + base + "A/f1\n" + base + "A/sub/f1copy\n\n");
}

TEST(StartingDirsEndToEnd, StartingDirectoryTheOuterScanLeavesOutStaysItsOwn) {
  // A dot-directory is left out by A's scan: named by the user, it is
  // scanned on its own, and its copy of A's file is found.
  Temp_dir dir;
  const std::string base = dir.real_path();
  const std::string content = random_bytes(2000, 3);
  dir.write("A/f1", content);
  dir.write("A/.keep/f1copy", content);
  const Run_result run = run_twinseek({"A", shown_path("A/.keep")}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir / "twinseek_results.txt"),
            report_bytes("* results:\n* equal files (size ~2k)\n" +
                         shown_lines({base + "A/.keep/f1copy", base + "A/f1"}) + "\n"));
}

}  // namespace
