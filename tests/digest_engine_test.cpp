// What the digests read when the tree changes between the scan and the reads:
// the built program is stopped under gdb at the start of its second stage,
// the tree is changed, and the run goes on.
#include "digest_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/digest_here.h"
#include "support/test_support.h"

namespace {

// Runs the program on `dir`/t from `dir`, running `swap` (a shell command, in
// `dir`) when the scan is done and before any file is read.
Run_result run_with_swap(const Temp_dir& dir, const std::string& swap) {
  return run_twinseek_under({"timeout", "120", "gdb", "-q", "-batch", "-ex", "set disable-randomization off", "-ex",
                             "set startup-with-shell off", "-ex", "break mark_unique_partial_hashes", "-ex", "run",
                             "-ex", "shell cd '" + dir.path() + "' && " + swap, "-ex", "continue", "--args"},
                            {dir / "t"}, dir.path());
}

TEST(DigestEngineEndToEnd, WhatChangedBetweenScanAndReadIsLeftOutAndNothingElseIsRead) {
  if (under_wine()) GTEST_SKIP() << "gdb stops the native program";
  if (std::system("command -v gdb >/dev/null") != 0) GTEST_SKIP() << "gdb is not installed";
  struct Case {
    const char* what;
    std::string swap;
    // The entry the run leaves out, below t/.
    std::string left_out;
  };
  const Case cases[] = {
      {"a directory swapped for a link to one outside the tree", "rm -rf t/A && ln -s ../outside t/A", "A/"},
      {"a file swapped for a link to it outside the tree", "rm t/A/f && ln -s ../../outside/f t/A/f", "A/f"},
      {"a file swapped for a FIFO, which would block a read", "rm t/A/f && mkfifo t/A/f", "A/f"},
      {"a file swapped for a link to a device without end", "rm t/A/f && ln -s /dev/zero t/A/f", "A/f"},
      {"a file that grew", "printf x >> t/A/f", "A/f"},
  };
  const std::string content = random_bytes(3000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Temp_dir dir;
    dir.write("t/A/f", content);
    dir.write("t/B/f", content);
    dir.write("outside/f", content);
    const Run_result run = run_with_swap(dir, c.swap);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Results saved into twinseek_results.txt file\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "changed during the run, left out: " + dir.path() + "t/" + c.left_out + "\n");
    // B/f has no twin left, and nothing outside the tree was read or tagged.
    EXPECT_EQ(read_file(dir / "twinseek_results.txt"), "* results:\n");
    EXPECT_EQ(get_xattr(dir / "outside/f", memo_attribute("TWS_PART_SHA512")), "<absent>");
  }
}

}  // namespace
