// The status line: while a run works, one line on standard error, when that is
// a terminal, tells the stage, what is done (of how much, where the stage
// knows), the rate and the time left. It is redrawn at most ten times a second
// and erased before any other console text and at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
  std::uint64_t files_done = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t total_files = unknown;
  std::uint64_t total_bytes = unknown;
  // Since the stage started.
  double seconds = 0;
};

// The status line's text, at most status_width characters: "full digests:
// 120/400 files, 1.2 GB/3.4 GB, 85.0 MB/s, 0:27 left". The rate needs some
// time elapsed, the time left a known total and a rate.
std::string status_text(const Progress_snapshot& snapshot);
// Kept below the 80 columns of the smallest usual terminal: a line that wraps
// cannot be erased with a carriage return.
inline constexpr std::size_t status_width = 79;

// Safe to call from any thread. Until it is activated every call does nothing,
// so the hooks in the stages cost one atomic load when standard error is not a
// terminal.
class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::uint64_t unknown = Progress_snapshot::unknown;
  static constexpr std::chrono::milliseconds redraw_interval{100};

  // Draws from now on into `terminal`, reading the time from `now`.
  void activate(native_streambuf* terminal, Clock now = std::chrono::steady_clock::now);
  // Erases the line and draws no more.
  void deactivate();

  // A new stage: its counts start at zero.
  void start_stage(const std::string& name, std::uint64_t total_files = unknown, std::uint64_t total_bytes = unknown);
  void add(std::uint64_t files, std::uint64_t bytes);
  // The stage is over: the line is erased until the next stage.
  void finish();

  // Console text goes through here: the line is erased first, and is not
  // redrawn while `write` is running nor while the text it wrote leaves a line
  // unfinished.
  void write_console(const std::function<void()>& write, bool ends_line);

 private:
  void draw_if_due();
  void erase();
  void put(const native_string& text);

  std::atomic<bool> active_{false};
  std::mutex mutex_;
  native_streambuf* terminal_ = nullptr;
  Clock now_;
  bool in_stage_ = false;
  Progress_snapshot stage_;
  std::chrono::steady_clock::time_point stage_start_;
  std::chrono::steady_clock::time_point last_draw_;
  bool ever_drawn_ = false;
  // The characters on the terminal's last line that the status line took.
  std::size_t drawn_width_ = 0;
  bool console_line_open_ = false;
};

// The process's status line, inactive unless a Terminal_progress lives.
Progress& console_progress();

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
// draws there, and the two console streams go through Console_guards.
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
