// The status line: while a run works, one line on standard error, when that is
// a terminal, tells the stage and how far it got. It takes at most one column
// less than the terminal is wide, asked at every redraw so that it follows a
// terminal being resized: it never wraps (a wrapped line cannot be erased
// with a carriage return) and the cursor never sits past the last column. It
// is redrawn at most ten times a second, as the work reports (the readers
// report every chunk they read, so a large file moves it too), and erased
// before any other console text, at the end, and by the platform when a
// signal or a console interrupt ends the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>

#include "platform/native.h"

using native_streambuf = std::basic_streambuf<native_char>;

// What the status line shows, taken at one moment.
struct Progress_snapshot {
  static constexpr std::uint64_t unknown = std::numeric_limits<std::uint64_t>::max();

  std::string stage;
  // The scan counts the directories it listed and the files it found, its
  // rate in files; the other stages count the files done and the bytes read.
  bool listing = false;
  std::uint64_t dirs_done = 0;
  std::uint64_t files_done = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t total_files = unknown;
  std::uint64_t total_bytes = unknown;
  // Since the stage started.
  double seconds = 0;
};

// The status line's text in at most `width` characters: "scan: 1,234
// directories, 56,789 files, 8,100 files/s" while listing, else "full digests:
// 120/400 files, 1.2 GB/3.4 GB, 120.0 MB/s, 0:18 left". A rate needs some time
// elapsed and something done, the time left a known total and a rate. Where
// the whole is too wide the time left goes first, then the rate, then the
// bytes; what is still too wide is cut.
std::string status_text(const Progress_snapshot& snapshot, std::size_t width);

// Where the status line is drawn, and what it learns of that terminal.
struct Status_terminal {
  native_streambuf* stream = nullptr;
  // The terminal's width in columns now.
  std::function<std::size_t()> columns;
  // Told the columns the line covers before each draw, and 0 once it is
  // erased: whatever ends the process at any moment can blank them.
  std::function<void(std::size_t)> covering;
  std::function<std::chrono::steady_clock::time_point()> now;
};
// Standard error's terminal, written through `stream`, with the steady clock.
Status_terminal stderr_status_terminal(native_streambuf* stream);

// Safe to call from any thread. Until it is activated every call does nothing,
// so the hooks in the stages cost one atomic load when standard error is not a
// terminal. Counting takes no lock: a thread that finds a redraw due draws
// unless another holds the line at that moment.
class Progress {
 public:
  static constexpr std::uint64_t unknown = Progress_snapshot::unknown;
  static constexpr std::chrono::milliseconds redraw_interval{100};

  // Draws on `terminal` from now on.
  void activate(Status_terminal terminal);
  // Erases the line and draws no more.
  void deactivate();

  // The scan: its counts of directories listed and files found start at zero.
  void start_listing(const std::string& name);
  void add_listed(std::uint64_t dirs, std::uint64_t files) {
    if (active_) count(dirs, files, 0);
  }
  // A stage that reads files: its counts of files done and bytes read start
  // at zero.
  void start_stage(const std::string& name, std::uint64_t total_files = unknown, std::uint64_t total_bytes = unknown);
  void add(std::uint64_t files, std::uint64_t bytes) {
    if (active_) count(0, files, bytes);
  }
  // The stage is over: the line is erased until the next stage.
  void finish();

  // Console text goes through here: the line is erased first, and is not
  // redrawn while `write` is running nor while the text it wrote leaves a line
  // unfinished.
  void write_console(const std::function<void()>& write, bool ends_line);

 private:
  using Time = std::chrono::steady_clock::time_point;

  void start(Progress_snapshot stage);
  void count(std::uint64_t dirs, std::uint64_t files, std::uint64_t bytes);
  // With the lock held.
  void draw_if_due(Time now);
  void erase();
  std::size_t usable_columns() const;
  void put(const native_string& text);

  std::atomic<bool> active_{false};
  // Counted by any thread without the lock.
  std::atomic<std::uint64_t> dirs_done_{0};
  std::atomic<std::uint64_t> files_done_{0};
  std::atomic<std::uint64_t> bytes_done_{0};
  // When the next redraw is due, in the clock's ticks: most counts go no
  // further than reading it.
  std::atomic<Time::rep> next_draw_{0};
  // Read by any thread once active.
  std::function<Time()> now_;

  // The rest is held by the lock.
  std::mutex mutex_;
  Status_terminal terminal_;
  bool in_stage_ = false;
  // The stage's name, kind and totals; its counts are the atomics above.
  Progress_snapshot stage_;
  Time stage_start_;
  // The columns the line covers now.
  std::size_t drawn_width_ = 0;
  bool console_line_open_ = false;
};

// The process's status line, inactive unless a Terminal_progress lives.
Progress& console_progress();

// One file's share of a reading stage: its bytes counted as they are read,
// then the file itself once it is done with, together with whatever of its
// bytes were not read (it failed, or a fresh memo held its digest), so that
// the stage reaches the totals it started with.
class File_progress {
 public:
  explicit File_progress(std::uint64_t to_read, Progress& progress = console_progress())
      : left_(to_read), progress_(&progress) {}
  // No more than the file was to read is counted.
  void read(std::uint64_t bytes);
  void done();

 private:
  std::uint64_t left_;
  Progress* progress_;
};

// A stream buffer in front of a console stream's own: every write goes through
// the progress's write_console.
class Console_guard : public native_streambuf {
 public:
  Console_guard(native_streambuf* target, Progress& progress) : target_(target), progress_(progress) {}

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const native_char* text, std::streamsize count) override;
  int sync() override;

 private:
  native_streambuf* target_;
  Progress& progress_;
};

// While it lives, and only when standard error is a terminal, console_progress()
// draws there, and the two console streams go through Console_guards. Its end
// erases the line; an exception that nothing catches blanks it before the
// process ends.
class Terminal_progress {
 public:
  Terminal_progress();
  ~Terminal_progress();
  Terminal_progress(const Terminal_progress&) = delete;
  Terminal_progress& operator=(const Terminal_progress&) = delete;

 private:
  native_streambuf* saved_out_ = nullptr;
  native_streambuf* saved_err_ = nullptr;
  std::unique_ptr<Console_guard> out_guard_;
  std::unique_ptr<Console_guard> err_guard_;
};
