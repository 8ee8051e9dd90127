// The status line: its text, when it is drawn and erased, how console text
// gets past it, that a run shows it on a terminal and nowhere else, and how
// it looks in a real terminal, resized and interrupted.
#include "progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics.h"
#include "support/test_support.h"
#include "worker_runner.h"

namespace {

constexpr std::uint64_t unknown = Progress_snapshot::unknown;

Progress_snapshot reading(const char* stage, std::uint64_t files_done, std::uint64_t bytes_done,
                          std::uint64_t total_files, std::uint64_t total_bytes, double seconds) {
  Progress_snapshot snapshot;
  snapshot.stage = stage;
  snapshot.files_done = files_done;
  snapshot.bytes_done = bytes_done;
  snapshot.total_files = total_files;
  snapshot.total_bytes = total_bytes;
  snapshot.seconds = seconds;
  return snapshot;
}

Progress_snapshot listing(std::uint64_t dirs_done, std::uint64_t files_done, double seconds) {
  Progress_snapshot snapshot;
  snapshot.stage = "scan";
  snapshot.listing = true;
  snapshot.dirs_done = dirs_done;
  snapshot.files_done = files_done;
  snapshot.seconds = seconds;
  return snapshot;
}

TEST(StatusText, ShowsWhatTheStageKnows) {
  struct Case {
    Progress_snapshot snapshot;
    const char* text;
  };
  const Case cases[] = {
      // The scan: directories and files, with commas, and files a second.
      {listing(0, 0, 0), "scan: 0 directories, 0 files"},
      {listing(1, 1, 0), "scan: 1 directory, 1 file"},
      // No rate before any time has passed, nor with nothing found.
      {listing(3, 0, 5), "scan: 3 directories, 0 files"},
      {listing(1234, 56789, 7.011), "scan: 1,234 directories, 56,789 files, 8,100 files/s"},
      {listing(1000000, 1234567890, 0.5), "scan: 1,000,000 directories, 1,234,567,890 files, 2,469,135,780 files/s"},
      // The reading stages: files of the total, bytes of the total, rate and
      // time left.
      {reading("partial digests", 0, 0, unknown, unknown, 0), "partial digests: 0 files, 0 B"},
      {reading("partial digests", 1, 999, unknown, unknown, 0), "partial digests: 1 file, 999 B"},
      {reading("full digests", 12345, 1234567, unknown, unknown, 2), "full digests: 12,345 files, 1.2 MB, 617.3 kB/s"},
      {reading("full digests", 120, 1200000000, 400, 3400000000, 10),
       "full digests: 120/400 files, 1.2 GB/3.4 GB, 120.0 MB/s, 0:18 left"},
      {reading("full digests", 1200, 5000, 4000, 10000, 1),
       "full digests: 1,200/4,000 files, 5.0 kB/10.0 kB, 5.0 kB/s, 0:01 left"},
      {reading("full digests", 0, 1000, 1, 11529000, 1),
       "full digests: 0/1 file, 1.0 kB/11.5 MB, 1.0 kB/s, 3:12:08 left"},
      {reading("full digests", 2, 2000, 2, 2000, 1), "full digests: 2/2 files, 2.0 kB/2.0 kB, 2.0 kB/s, 0:00 left"},
      // More done than the total said (a file grew): no time left is made up.
      {reading("full digests", 3, 3000, 2, 2000, 1), "full digests: 3/2 files, 3.0 kB/2.0 kB, 3.0 kB/s"},
      {reading("full digests", 1, 18446744073709551614ULL, unknown, unknown, 1),
       "full digests: 1 file, 18.4 EB, 18.4 EB/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_text(c.snapshot, 200), c.text);
}

TEST(StatusText, DropsTimeLeftThenRateThenBytesThenIsCut) {
  const Progress_snapshot snapshot = reading("full digests", 120, 1200000000, 400, 3400000000, 10);
  const std::string whole = "full digests: 120/400 files, 1.2 GB/3.4 GB, 120.0 MB/s, 0:18 left";
  const std::string no_time_left = "full digests: 120/400 files, 1.2 GB/3.4 GB, 120.0 MB/s";
  const std::string no_rate = "full digests: 120/400 files, 1.2 GB/3.4 GB";
  const std::string no_bytes = "full digests: 120/400 files";
  struct Case {
    std::size_t width;
    std::string text;
  };
  const Case cases[] = {
      {200, whole},
      {whole.size(), whole},
      {whole.size() - 1, no_time_left},
      {no_time_left.size(), no_time_left},
      {no_time_left.size() - 1, no_rate},
      {no_rate.size(), no_rate},
      {no_rate.size() - 1, no_bytes},
      {no_bytes.size(), no_bytes},
      {no_bytes.size() - 1, "full digests: 120/400 file"},
      {12, "full digests"},
      {1, "f"},
      {0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(status_text(snapshot, c.width), c.text) << "width " << c.width;
  // A line that has no time left loses its rate first.
  EXPECT_EQ(status_text(reading("full digests", 5, 5000, unknown, unknown, 1), 30), "full digests: 5 files, 5.0 kB");
}

TEST(StatusText, ScanDropsItsRateThenIsCut) {
  const Progress_snapshot snapshot = listing(1234, 56789, 7.011);
  struct Case {
    std::size_t width;
    std::string text;
  };
  const Case cases[] = {
      {52, "scan: 1,234 directories, 56,789 files, 8,100 files/s"},
      {51, "scan: 1,234 directories, 56,789 files"},
      {37, "scan: 1,234 directories, 56,789 files"},
      {36, "scan: 1,234 directories, 56,789 file"},
      {10, "scan: 1,23"},
      {1, "s"},
      {0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(status_text(snapshot, c.width), c.text) << "width " << c.width;
}

// A terminal that keeps what it is sent, with a width and a clock the test
// sets, and what the line said it covers each time, with how much of the
// screen had arrived then.
struct Fake_terminal {
  std::stringbuf screen;
  std::atomic<long long> now_ms{0};
  std::atomic<std::size_t> columns{80};
  struct Covering {
    std::size_t columns;
    std::size_t screen_size;
    bool operator==(const Covering&) const = default;
  };
  std::vector<Covering> covered;
  Progress progress;

  Fake_terminal() {
    progress.activate(
        Status_terminal{&screen, [this] { return columns.load(); },
                        [this](std::size_t width) {
                          covered.push_back(Covering{width, screen.str().size()});
                        },
                        [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms)); }});
  }
  // What arrived since the last call.
  std::string take() {
    std::string text = screen.str();
    screen.str("");
    covered.clear();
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
  progress.start_listing("scan");
  progress.add_listed(1, 5);
  progress.start_stage("full digests", 5, 500);
  progress.add(5, 500);
  progress.finish();
  progress.write_console([&] { screen.sputn("line\n", 5); }, true);
  EXPECT_EQ(screen.str(), "line\n");
}

TEST(Progress, DrawsAtMostTenTimesASecond) {
  Fake_terminal terminal;
  terminal.progress.start_listing("scan");
  EXPECT_EQ(terminal.take(), "\rscan: 0 directories, 0 files");
  terminal.now_ms = 99;
  terminal.progress.add_listed(1, 10);
  EXPECT_EQ(terminal.take(), "");
  terminal.now_ms = 100;
  terminal.progress.add_listed(1, 10);
  EXPECT_EQ(terminal.take(), "\rscan: 2 directories, 20 files, 200 files/s");
  terminal.now_ms = 150;
  terminal.progress.add_listed(0, 1);
  terminal.progress.start_stage("full digests", 4, 40);
  EXPECT_EQ(terminal.take(), "");
  // Bytes read move the line before any file is done.
  terminal.now_ms = 250;
  terminal.progress.add(0, 10);
  EXPECT_EQ(terminal.take(), "\rfull digests: 0/4 files, 10 B/40 B, 100 B/s, 0:00 left");
  // A line shorter than the last is padded over the last one's tail.
  terminal.now_ms = 1250;
  terminal.progress.add(1, 0);
  EXPECT_EQ(terminal.take(), "\rfull digests: 1/4 files, 10 B/40 B, 9 B/s, 0:03 left  ");
}

TEST(Progress, FitsTheTerminalAsItIsResized) {
  Fake_terminal terminal;
  terminal.progress.start_stage("full digests", 400, 3400000000);
  terminal.take();
  terminal.now_ms = 10000;
  terminal.progress.add(120, 1200000000);
  const std::string whole = "full digests: 120/400 files, 1.2 GB/3.4 GB, 120.0 MB/s, 0:18 left";
  EXPECT_EQ(terminal.take(), "\r" + whole);
  // Narrower: the line and its padding keep off the last column.
  terminal.columns = 50;
  terminal.now_ms = 10100;
  terminal.progress.add(0, 0);
  const std::string narrow = "full digests: 120/400 files, 1.2 GB/3.4 GB";
  EXPECT_EQ(terminal.take(), "\r" + narrow + std::string(49 - narrow.size(), ' '));
  terminal.columns = 20;
  terminal.now_ms = 10200;
  terminal.progress.add(0, 0);
  EXPECT_EQ(terminal.take(), "\rfull digests: 120/4");
  // Wider again: the whole line comes back; the erase covers it.
  terminal.columns = 120;
  terminal.now_ms = 10300;
  terminal.progress.add(0, 0);
  const std::string later = "full digests: 120/400 files, 1.2 GB/3.4 GB, 116.5 MB/s, 0:18 left";
  EXPECT_EQ(terminal.take(), "\r" + later);
  terminal.progress.finish();
  EXPECT_EQ(terminal.take(), blank(later.size()));
  // A terminal of one column leaves no room: nothing is drawn.
  terminal.columns = 1;
  terminal.progress.start_stage("full digests", 1, 1);
  terminal.now_ms = 20000;
  terminal.progress.add(1, 1);
  EXPECT_EQ(terminal.take(), "");
}

TEST(Progress, TellsWhatItCoversBeforeEachDrawAndOnceErased) {
  using Covering = Fake_terminal::Covering;
  Fake_terminal terminal;
  terminal.progress.start_listing("scan");
  // Told before the line is sent: an interrupt while it goes out blanks it.
  EXPECT_EQ(terminal.covered, std::vector<Covering>({{28, 0}}));
  terminal.take();
  terminal.now_ms = 1000;
  terminal.progress.add_listed(3, 4000);
  EXPECT_EQ(terminal.covered, std::vector<Covering>({{47, 0}}));
  terminal.take();
  // Narrower than the line: only what the terminal shows is covered.
  terminal.columns = 30;
  terminal.now_ms = 2000;
  terminal.progress.add_listed(0, 0);
  EXPECT_EQ(terminal.take(), "\rscan: 3 directories, 4,000 fi");
  terminal.progress.finish();
  EXPECT_EQ(terminal.covered, std::vector<Covering>({{0, blank(29).size()}}));
  EXPECT_EQ(terminal.screen.str(), blank(29));
  terminal.take();
  terminal.progress.finish();
  terminal.progress.deactivate();
  EXPECT_TRUE(terminal.covered.empty());
}

TEST(Progress, FinishAndDeactivateEraseTheLine) {
  Fake_terminal terminal;
  terminal.progress.start_listing("scan");
  terminal.take();
  terminal.progress.finish();
  EXPECT_EQ(terminal.take(), blank(28));
  // Between stages nothing is drawn, and a second erase has nothing to erase.
  terminal.now_ms = 1000;
  terminal.progress.add_listed(1, 1);
  terminal.progress.finish();
  EXPECT_EQ(terminal.take(), "");
  terminal.progress.start_listing("scan");
  terminal.progress.deactivate();
  EXPECT_EQ(terminal.take(), "\rscan: 0 directories, 0 files" + blank(28));
  terminal.now_ms = 5000;
  terminal.progress.start_listing("scan");
  EXPECT_EQ(terminal.take(), "");
}

TEST(Progress, ConsoleTextErasesTheLineAndIsNeverCutByIt) {
  Fake_terminal terminal;
  Console_guard guard(&terminal.screen, terminal.progress);
  native_ostream console(&guard);
  terminal.progress.start_listing("scan");
  console << "(Stage 1/3) " << std::flush;
  // The line is open: no status line may land in the middle of it.
  terminal.now_ms = 500;
  terminal.progress.add_listed(0, 1);
  console << "Scanning file tree" << std::endl;
  EXPECT_EQ(terminal.take(), "\rscan: 0 directories, 0 files" + blank(28) + "(Stage 1/3) Scanning file tree\n");
  terminal.now_ms = 1000;
  terminal.progress.add_listed(0, 1);
  EXPECT_EQ(terminal.take(), "\rscan: 0 directories, 2 files, 2 files/s");
  console << "a line\nand another\n";
  EXPECT_EQ(terminal.take(), blank(39) + "a line\nand another\n");
}

TEST(Progress, CountsFromManyThreadsAddUp) {
  Fake_terminal terminal;
  terminal.progress.start_stage("full digests", 40000, 400000);
  std::vector<std::thread> workers;
  for (int worker = 0; worker < 4; ++worker) {
    workers.emplace_back([&terminal] {
      for (int i = 0; i < 10000; ++i) {
        terminal.now_ms += 1;
        terminal.progress.add(0, 4);
        terminal.progress.add(1, 6);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  terminal.now_ms += 1000;
  terminal.progress.add(0, 0);
  const std::string screen = terminal.take();
  const std::string last = screen.substr(screen.rfind('\r'));
  EXPECT_EQ(last.rfind("\rfull digests: 40,000/40,000 files, 400.0 kB/400.0 kB, ", 0), 0u) << last;
}

TEST(FileProgress, CountsBytesAsReadAndTheRestWithTheFile) {
  Fake_terminal terminal;
  terminal.progress.start_stage("full digests", 2, 3000);
  terminal.take();
  File_progress first(2000, terminal.progress);
  File_progress second(1000, terminal.progress);
  terminal.now_ms = 1000;
  first.read(600);
  EXPECT_EQ(terminal.take(), "\rfull digests: 0/2 files, 600 B/3.0 kB, 600 B/s, 0:04 left");
  // A read beyond what the file was to read counts no more than that.
  first.read(1500);
  first.done();
  terminal.now_ms = 2000;
  second.read(100);
  EXPECT_EQ(terminal.take(), "\rfull digests: 1/2 files, 2.1 kB/3.0 kB, 1.1 kB/s, 0:00 left");
  // A file that failed part way, or was never read, counts in full once done.
  second.done();
  terminal.now_ms = 3000;
  terminal.progress.add(0, 0);
  EXPECT_EQ(terminal.take(), "\rfull digests: 2/2 files, 3.0 kB/3.0 kB, 1.0 kB/s, 0:00 left");
}

// What a child process writes on its standard error, a new pseudo-terminal,
// while it runs `body`, which ends it.
std::string terminal_of_child(const std::function<void()>& body) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (terminal < 0) throw std::runtime_error("cannot open the pseudo-terminal");
  end_kept_helpers();  // the child would wait for them in vain
  const pid_t child = fork();
  if (child == 0) {
    dup2(terminal, STDERR_FILENO);
    close(terminal);
    close(master);
    body();
    _exit(0);
  }
  close(terminal);
  // Read to the end: the terminal hangs up once the child is gone.
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(master, buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  waitpid(child, &status, 0);
  close(master);
  return text;
}

TEST(TerminalProgress, AnExceptionNothingCatchesLeavesNoStatusLine) {
  const std::string terminal = terminal_of_child([] {
    const Terminal_progress progress;
    console_progress().start_stage("full digests", 1, 1);
    // Where an exception that no handler catches ends: the stack is not
    // unwound, and no destructor erases the line.
    std::terminate();
  });
  const std::string line = "full digests: 0/1 file, 0 B/1 B";
  EXPECT_EQ(terminal.rfind("\r" + line + blank(line.size()), 0), 0u) << terminal;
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
  EXPECT_EQ(alone.terminal.rfind("\rscan: 0 directories, 0 files", 0), 0u) << alone.terminal;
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

// The run in a real terminal: tmux gives a pane of a chosen width and shows
// what a person would see in it.

std::string shell_quoted(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string output_of(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, n);
  pclose(pipe);
  return output;
}

bool tmux_installed() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

// A tmux server of the test's own, on a socket in `dir`, reading no
// configuration, with one pane that runs `script` under bash; killed with all
// it runs when the object goes.
class Tmux_pane {
 public:
  Tmux_pane(const Temp_dir& dir, std::size_t columns, const std::string& script) : socket_(dir / "tmux.socket") {
    dir.write("run.sh", script);
    // Given more than one word, tmux runs them as they are: the user's shell
    // (nobody's is nologin) plays no part.
    const std::string command =
        tmux("new-session -d -x " + std::to_string(columns) + " -y 30 /bin/bash " + shell_quoted(dir / "run.sh"));
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot start " + command);
  }
  ~Tmux_pane() { (void)std::system((tmux("kill-server") + " 2>/dev/null").c_str()); }
  Tmux_pane(const Tmux_pane&) = delete;
  Tmux_pane& operator=(const Tmux_pane&) = delete;

  // The pane's rows, each wrapped line joined into one, trailing spaces kept.
  std::vector<std::string> rows() const {
    std::vector<std::string> rows;
    std::istringstream screen(output_of(tmux("capture-pane -p -J")));
    for (std::string row; std::getline(screen, row);) rows.push_back(row);
    return rows;
  }
  void send_keys(const std::string& keys) const { (void)std::system(tmux("send-keys " + keys).c_str()); }
  void resize(std::size_t columns) const {
    (void)std::system(tmux("resize-window -x " + std::to_string(columns) + " -y 30").c_str());
  }

 private:
  std::string tmux(const std::string& arguments) const {
    return "env -u TMUX tmux -f /dev/null -S " + shell_quoted(socket_) + " " + arguments;
  }

  std::string socket_;
};

// Runs twinseek on `arguments` in `dir`, then says how it exited, and waits
// for the pane to be read. A Ctrl-C ends twinseek, not the script: bash runs
// a trap only once the command it waits for is over.
std::string run_script(const Temp_dir& dir, const std::string& arguments) {
  return "trap true INT\ncd " + shell_quoted(dir.path()) + "\n" + shell_quoted(TWINSEEK_BINARY) + " " + arguments +
         "\necho \"twinseek exited $?\"\nexec sleep 600\n";
}

// The rows that hold a status line, or what is left of one.
std::vector<std::string> status_rows(const std::vector<std::string>& rows) {
  static const std::regex status(R"((scan|digests): |B/s|files/s|\d:\d\d left)");
  std::vector<std::string> found;
  for (const std::string& row : rows) {
    if (std::regex_search(row, status)) found.push_back(row);
  }
  return found;
}

// The rows as text, without the spaces at the end of each, which an erased
// status line leaves.
std::string joined(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) {
    text += row.substr(0, row.find_last_not_of(' ') + 1);
    text += '\n';
  }
  return text;
}

// The exit status the script said, or -1 before it said one.
int said_exit(const std::vector<std::string>& rows) {
  static const std::regex exited(R"(twinseek exited (\d+))");
  std::smatch match;
  for (const std::string& row : rows) {
    if (std::regex_search(row, match, exited)) return std::stoi(match[1]);
  }
  return -1;
}

// What the pane showed, read every 20 ms until the script said how twinseek
// exited (five minutes at most, on a machine however loaded).
struct Watched_run {
  int status = -1;
  std::vector<std::string> last;
  std::size_t most_status_rows = 0;
  std::size_t screens_with_status = 0;
  std::size_t widest_status_row = 0;
  // The first screen with more than one status row, for the failure.
  std::string crowded_screen;
};

Watched_run watch_to_the_end(const Tmux_pane& pane) {
  Watched_run run;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < give_up) {
    run.last = pane.rows();
    run.status = said_exit(run.last);
    if (run.status >= 0) break;
    const std::vector<std::string> status = status_rows(run.last);
    if (status.size() > run.most_status_rows && status.size() > 1 && run.crowded_screen.empty()) {
      run.crowded_screen = joined(run.last);
    }
    run.most_status_rows = std::max(run.most_status_rows, status.size());
    if (!status.empty()) ++run.screens_with_status;
    for (const std::string& row : status) run.widest_status_row = std::max(run.widest_status_row, row.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return run;
}

// Waits (a minute at most) for a row that `pattern` matches; its match.
std::smatch wait_for_row(const Tmux_pane& pane, const std::regex& pattern, std::string& row) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::smatch match;
  while (std::chrono::steady_clock::now() < give_up) {
    for (const std::string& shown : pane.rows()) {
      row = shown;
      if (std::regex_search(row, match, pattern)) return match;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  row.clear();
  return match;
}

// "373.8 MB" in bytes.
double bytes_of(const std::string& text) {
  static const std::string units[] = {"B", "kB", "MB", "GB", "TB"};
  const std::size_t space = text.find(' ');
  double bytes = std::stod(text.substr(0, space));
  for (const std::string& unit : units) {
    if (text.substr(space + 1) == unit) return bytes;
    bytes *= 1000;
  }
  throw std::runtime_error("no size: " + text);
}

// Small files in many directories, and two large files of one size, sparse,
// whose full digests take seconds: the status line stays up long enough to
// be seen.
void write_large_tree(const Temp_dir& dir, std::uintmax_t large_size) {
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 10; ++f) {
      dir.write("tree/" + std::to_string(d) + "/" + std::to_string(f), random_bytes(100 + f, d * 10 + f));
    }
  }
  for (const char* name : {"large/a.bin", "large/b.bin"}) {
    dir.write(name, "");
    std::filesystem::resize_file(dir / name, large_size);
  }
}

constexpr std::uintmax_t two_gib = std::uintmax_t{2} << 30;

#define SKIP_WITHOUT_TMUX()                                                                         \
  do {                                                                                              \
    if (under_wine()) GTEST_SKIP() << "under Wine a console program has no console in a tmux pane"; \
    if (!tmux_installed())                                                                          \
      GTEST_SKIP() << "tmux is not installed: the status line in a real terminal "                  \
                      "is not tried";                                                               \
  } while (false)

TEST(StatusLineEndToEnd, OneRowThatFitsThePaneAndIsGoneAtTheEnd) {
  SKIP_WITHOUT_TMUX();
  for (const std::size_t columns : {40, 200}) {
    SCOPED_TRACE("a pane of " + std::to_string(columns) + " columns");
    Temp_dir dir;
    write_large_tree(dir, std::uintmax_t{256} << 20);
    const Tmux_pane pane(dir, columns, run_script(dir, "tree large"));
    const Watched_run run = watch_to_the_end(pane);
    ASSERT_EQ(run.status, 0) << joined(run.last);
    EXPECT_EQ(run.most_status_rows, 1u) << run.crowded_screen;
    EXPECT_GT(run.screens_with_status, 0u);
    // Off the last column: it never wraps, and the cursor stays on its row.
    EXPECT_LT(run.widest_status_row, columns);
    EXPECT_EQ(status_rows(run.last), std::vector<std::string>{}) << joined(run.last);
    EXPECT_NE(joined(run.last).find("(Stage 3/3) Computing full filehashes\nResults saved into twinseek_results.txt "
                                    "file\ntwinseek exited 0\n"),
              std::string::npos)
        << joined(run.last);
  }
}

TEST(StatusLineEndToEnd, BytesOfALargeFileShowAsTheyAreRead) {
  SKIP_WITHOUT_TMUX();
  Temp_dir dir;
  write_large_tree(dir, two_gib);
  const Tmux_pane pane(dir, 200, run_script(dir, "large"));
  // No file is done yet, and some of their bytes are counted already.
  const std::regex reading(R"(full digests: (\d)/2 files, ([\d.]+ k?[MG]?B)/4\.3 GB, )");
  std::string first_row;
  const std::smatch first = wait_for_row(pane, reading, first_row);
  ASSERT_FALSE(first.empty()) << joined(pane.rows());
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  std::string second_row;
  const std::smatch second = wait_for_row(pane, reading, second_row);
  ASSERT_FALSE(second.empty()) << joined(pane.rows());
  EXPECT_EQ(first[1], "0") << first_row;
  EXPECT_GT(bytes_of(second[2]), bytes_of(first[2])) << first_row << "\n" << second_row;
}

TEST(StatusLineEndToEnd, FollowsAWidenedPaneAndCtrlCLeavesNothing) {
  SKIP_WITHOUT_TMUX();
  Temp_dir dir;
  write_large_tree(dir, two_gib);
  const Tmux_pane pane(dir, 40, run_script(dir, "tree large"));
  std::string row;
  ASSERT_FALSE(wait_for_row(pane, std::regex("^full digests: "), row).empty()) << joined(pane.rows());
  EXPECT_LT(row.size(), 40u) << row;
  // Wider: the next redraws take the room, with the bytes and the rate.
  pane.resize(200);
  ASSERT_FALSE(wait_for_row(pane, std::regex("^full digests: .{40}"), row).empty()) << joined(pane.rows());
  EXPECT_LT(row.size(), 200u) << row;
  pane.send_keys("C-c");
  const Watched_run run = watch_to_the_end(pane);
  EXPECT_EQ(run.status, 130) << joined(run.last);
  EXPECT_EQ(status_rows(run.last), std::vector<std::string>{}) << joined(run.last);
}

}  // namespace
