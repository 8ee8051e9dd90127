// The status line: its text, when it is drawn and erased, how console text
// gets past it, and that a run shows it on a terminal and nowhere else.
#include "progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics.h"
#include "support/test_support.h"

namespace {

constexpr std::uint64_t unknown = Progress_snapshot::unknown;

TEST(StatusText, ShowsWhatTheStageKnows) {
  struct Case {
    const char* stage;
    std::uint64_t files_done, bytes_done, total_files, total_bytes;
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {"scan", 0, 0, unknown, unknown, 0, "scan: 0 files, 0 B"},
      // No rate before any time has passed, nor with nothing done.
      {"scan", 3, 999, unknown, unknown, 0, "scan: 3 files, 999 B"},
      {"scan", 0, 0, unknown, unknown, 5, "scan: 0 files, 0 B"},
      {"scan", 12345, 1234567, unknown, unknown, 2, "scan: 12345 files, 1.2 MB, 617.3 kB/s"},
      {"full digests", 120, 1200000000, 400, 3400000000, 10,
       "full digests: 120/400 files, 1.2 GB/3.4 GB, 120.0 MB/s, 0:18 left"},
      {"partial digests", 5, 5000, 10, 10000, 1, "partial digests: 5/10 files, 5.0 kB/10.0 kB, 5.0 kB/s, 0:01 left"},
      {"full digests", 1, 1000, 2, 11529000, 1, "full digests: 1/2 files, 1.0 kB/11.5 MB, 1.0 kB/s, 3:12:08 left"},
      {"full digests", 2, 2000, 2, 2000, 1, "full digests: 2/2 files, 2.0 kB/2.0 kB, 2.0 kB/s, 0:00 left"},
      // More done than the total said (a file grew): no time left is made up.
      {"full digests", 3, 3000, 2, 2000, 1, "full digests: 3/2 files, 3.0 kB/2.0 kB, 3.0 kB/s"},
      {"full digests", 1, 18446744073709551614ULL, unknown, unknown, 1, "full digests: 1 files, 18.4 EB, 18.4 EB/s"},
  };
  for (const Case& c : cases) {
    const Progress_snapshot snapshot{c.stage, c.files_done, c.bytes_done, c.total_files, c.total_bytes, c.seconds};
    EXPECT_EQ(status_text(snapshot), c.text);
  }
}

TEST(StatusText, NeverWiderThanTheLineItCanErase) {
  const Progress_snapshot snapshot{std::string(60, 's'), 1234567, 999999999999, 7654321, 999999999999, 0.5};
  EXPECT_EQ(status_text(snapshot).size(), status_width);
  EXPECT_LT(status_width, 80u);
}

// A terminal that keeps what it is sent, and a clock the test moves.
struct Fake_terminal {
  std::stringbuf screen;
  std::atomic<long long> now_ms{0};
  Progress progress;

  Fake_terminal() {
    progress.activate(&screen,
                      [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms)); });
  }
  // What arrived since the last call.
  std::string take() {
    std::string text = screen.str();
    screen.str("");
    return text;
  }
};

std::string blank(std::size_t width) {
  std::string text(1, '\r');
  text.append(width, ' ');
  text += '\r';
  return text;
}

TEST(Progress, InactiveItDrawsNothing) {
  std::stringbuf screen;
  Progress progress;
  progress.start_stage("scan");
  progress.add(5, 500);
  progress.finish();
  progress.write_console([&] { screen.sputn("line\n", 5); }, true);
  EXPECT_EQ(screen.str(), "line\n");
}

TEST(Progress, DrawsAtMostTenTimesASecond) {
  Fake_terminal terminal;
  terminal.progress.start_stage("scan");
  EXPECT_EQ(terminal.take(), "\rscan: 0 files, 0 B");
  terminal.now_ms = 99;
  terminal.progress.add(1, 10);
  EXPECT_EQ(terminal.take(), "");
  terminal.now_ms = 100;
  terminal.progress.add(1, 10);
  EXPECT_EQ(terminal.take(), "\rscan: 2 files, 20 B, 200 B/s");
  terminal.now_ms = 150;
  terminal.progress.add(1, 10);
  terminal.progress.start_stage("full digests", 4, 40);
  EXPECT_EQ(terminal.take(), "");
  terminal.now_ms = 250;
  terminal.progress.add(1, 10);
  EXPECT_EQ(terminal.take(), "\rfull digests: 1/4 files, 10 B/40 B, 100 B/s, 0:00 left");
  // A line shorter than the last is padded over the last one's tail.
  terminal.now_ms = 1250;
  terminal.progress.add(0, 0);
  EXPECT_EQ(terminal.take(), "\rfull digests: 1/4 files, 10 B/40 B, 9 B/s, 0:03 left  ");
}

TEST(Progress, FinishAndDeactivateEraseTheLine) {
  Fake_terminal terminal;
  terminal.progress.start_stage("scan");
  terminal.take();
  terminal.progress.finish();
  EXPECT_EQ(terminal.take(), blank(18));
  // Between stages nothing is drawn, and a second erase has nothing to erase.
  terminal.now_ms = 1000;
  terminal.progress.add(1, 1);
  terminal.progress.finish();
  EXPECT_EQ(terminal.take(), "");
  terminal.progress.start_stage("scan");
  terminal.progress.deactivate();
  EXPECT_EQ(terminal.take(), "\rscan: 0 files, 0 B" + blank(18));
  terminal.now_ms = 5000;
  terminal.progress.start_stage("scan");
  EXPECT_EQ(terminal.take(), "");
}

TEST(Progress, ConsoleTextErasesTheLineAndIsNeverCutByIt) {
  Fake_terminal terminal;
  Console_guard guard(&terminal.screen, terminal.progress);
  native_ostream console(&guard);
  terminal.progress.start_stage("scan");
  console << "(Stage 1/3) " << std::flush;
  // The line is open: no status line may land in the middle of it.
  terminal.now_ms = 500;
  terminal.progress.add(1, 1);
  console << "Scanning file tree" << std::endl;
  EXPECT_EQ(terminal.take(), "\rscan: 0 files, 0 B" + blank(18) + "(Stage 1/3) Scanning file tree\n");
  terminal.now_ms = 1000;
  terminal.progress.add(1, 1);
  EXPECT_EQ(terminal.take(), "\rscan: 2 files, 2 B, 2 B/s");
  console << "a line\nand another\n";
  EXPECT_EQ(terminal.take(), blank(25) + "a line\nand another\n");
}

TEST(Progress, CountsFromManyThreadsAddUp) {
  Fake_terminal terminal;
  terminal.progress.start_stage("full digests", 40000, 400000);
  std::vector<std::thread> workers;
  for (int worker = 0; worker < 4; ++worker) {
    workers.emplace_back([&terminal] {
      for (int i = 0; i < 10000; ++i) {
        terminal.now_ms += 1;
        terminal.progress.add(1, 10);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  terminal.now_ms += 1000;
  terminal.progress.add(0, 0);
  const std::string screen = terminal.take();
  const std::string last = screen.substr(screen.rfind('\r'));
  EXPECT_EQ(last.rfind("\rfull digests: 40000/40000 files, 400.0 kB/400.0 kB, ", 0), 0u) << last;
}

// The terminal's bytes with every status line and every erasure taken out.
// A status line that was not erased before other text would swallow that text
// up to the next line end, and the rest would not match.
std::string without_status_lines(const std::string& terminal) {
  static const std::regex status("\r(scan|partial digests|full digests): [^\r\n]*(?=\r)|\r +\r");
  return std::regex_replace(terminal, status, "");
}

// Console text as a terminal shows it, each LF sent as CR LF.
std::string on_terminal(const std::string& text) {
  std::string shown;
  for (const char c : text) shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return shown;
}

void write_tree(const Temp_dir& dir) {
  for (int i = 0; i < 20; ++i) {
    const std::string content = random_bytes(5000 + i, static_cast<unsigned>(i));
    dir.write("data/a/" + std::to_string(i) + ".bin", content);
    dir.write("data/b/" + std::to_string(i) + ".bin", content);
  }
  dir.write("data/b/extra.bin", random_bytes(100, 99));
}

TEST(ProgressEndToEnd, StatusLineOnATerminalErasedBeforeEveryOtherLine) {
  if (under_wine()) GTEST_SKIP() << "under Wine a console program shows nothing on a pseudo-terminal";
  Temp_dir dir;
  write_tree(dir);
  const std::string base = dir.real_path();
  const std::string report = "* results:\n* common files in directories (~200k)\n";

  // Standard error alone on the terminal: the status line is all it gets,
  // drawn at least at the start of the scan and erased at the end.
  const Terminal_run alone = run_twinseek_on_terminal({"data/a", "data/b"}, dir.path(), false);
  EXPECT_EQ(alone.status, 0);
  EXPECT_EQ(alone.terminal.rfind("\rscan: 0 files, 0 B", 0), 0u) << alone.terminal;
  EXPECT_EQ(without_status_lines(alone.terminal), "") << alone.terminal;
  EXPECT_EQ(after_banner(alone.out), console_of_run(shown_lines({base + "data/a/", base + "data/b/"})));
  EXPECT_EQ(read_file(dir / "twinseek_results.txt").substr(0, report.size()), report);

  // Both streams on the terminal: every console line comes out whole.
  const Terminal_run both = run_twinseek_on_terminal({"data/a", "data/b"}, dir.path(), true);
  EXPECT_EQ(both.status, 0);
  EXPECT_NE(both.terminal.find("\rscan: "), std::string::npos) << both.terminal;
  const std::string console = without_status_lines(both.terminal);
  EXPECT_EQ(console.rfind(on_terminal("Twinseek\n"), 0), 0u) << both.terminal;
  EXPECT_NE(console.find(on_terminal(console_of_run(shown_lines({base + "data/a/", base + "data/b/"})))),
            std::string::npos)
      << both.terminal;
}

TEST(ProgressEndToEnd, NothingOnStandardErrorInAFileOrAPipe) {
  Temp_dir dir;
  write_tree(dir);
  const std::string base = dir.real_path();
  // Standard error in a file.
  const Run_result run = run_twinseek({shown_path("data/a"), shown_path("data/b")}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(after_banner(run.out), console_of_run(shown_lines({base + "data/a/", base + "data/b/"})));
  if (under_wine()) return;
  // Both streams into one pipe.
  const std::string command = "cd '" + dir.path() + "' && '" + TWINSEEK_BINARY + "' data/a data/b 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string piped;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) piped.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(after_banner(piped), console_of_run(shown_lines({base + "data/a/", base + "data/b/"})));
}

}  // namespace
