/*
 * Keeps a one-line status display on the terminal while other text goes to the same console.
 * Workers add to atomic counters, and a thread that finds a redraw due tries for the lock, takes a
 * snapshot, fits its text to the terminal and writes it over the old line. Other console output
 * arrives through guarding stream buffers, which erase the line under that same lock before
 * passing text on. Activation has to come before a stage starts, since a stage started while
 * inactive is not recorded. Terminal_progress sets all this up and undoes it.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "diagnostics.h"
#include "platform/terminal.h"

namespace {

// Decimal units, one decimal place from a thousand on: "999 B", "1.2 kB".
std::string size_text(double bytes) {
  static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  std::size_t unit = 0;
  // 1234567 is divided twice, to 1.234567, and gives "1.2 MB"; the second test keeps the index
  // inside the table, so larger values stay in the last unit.
  while (bytes >= 1000 && unit + 1 < std::size(units)) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof(text), "%.0f %s", bytes, units[unit]);
  } else {
    std::snprintf(text, sizeof(text), "%.1f %s", bytes, units[unit]);
  }
  return text;
}

// "0:27", "12:05", "3:02:09".
std::string duration_text(double seconds) {
  const auto whole = static_cast<unsigned long long>(seconds);
  char text[48];
  if (whole >= 3600) {
    // 10929 seconds: 10929 / 3600 = 3, 182 % 60 = 2 and 10929 % 60 = 9 give "3:02:09"; fractions
    // of a second were cut off by the cast.
    std::snprintf(text, sizeof(text), "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof(text), "%llu:%02llu", whole / 60, whole % 60);
  }
  return text;
}

// "0", "999", "1,234", "56,789,012".
std::string count_text(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits still to come are a multiple of three: in 56789012 before
    // index 2 (six left) and index 5 (three left). The test of i keeps "999" from starting with
    // one.
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// "1 file", "2 files", "1,000 files".
std::string counted(std::uint64_t count, const char* one, const char* many) {
  std::string text = count_text(count);
  text += ' ';
  text += count == 1 ? one : many;
  return text;
}

// The line's parts, the first always shown, the others each dropped, from
// the last, while the line is too wide: the time left, the rate, the bytes.
std::vector<std::string> status_parts(const Progress_snapshot& snapshot) {
  constexpr std::uint64_t unknown = Progress_snapshot::unknown;
  // Built by appending: GCC 12 takes some "literal" + string chains for
  // overlapping copies (-Wrestrict).
  std::string head = snapshot.stage;
  head += ": ";
  if (snapshot.listing) {
    head += counted(snapshot.dirs_done, "directory", "directories");
    head += ", ";
    head += counted(snapshot.files_done, "file", "files");
    if (snapshot.seconds <= 0 || snapshot.files_done == 0) return {head};
    std::string rate = ", ";
    // Adding 0.5 before the cast rounds to the nearest whole: 8 files in 3 seconds are 2.67, shown
    // as 3.
    rate += count_text(static_cast<std::uint64_t>(static_cast<double>(snapshot.files_done) / snapshot.seconds + 0.5));
    rate += " files/s";
    return {head, rate};
  }
  if (snapshot.total_files != unknown) {
    head += count_text(snapshot.files_done);
    head += '/';
    // The noun follows the total, not the count done: "0/1 file", "1/400 files".
    head += counted(snapshot.total_files, "file", "files");
  } else {
    head += counted(snapshot.files_done, "file", "files");
  }
  std::string bytes = ", ";
  bytes += size_text(static_cast<double>(snapshot.bytes_done));
  if (snapshot.total_bytes != unknown) {
    bytes += '/';
    bytes += size_text(static_cast<double>(snapshot.total_bytes));
  }
  // Both tests also guard the divisions below: by the seconds for the rate, and by the rate for
  // the time left.
  if (snapshot.seconds <= 0 || snapshot.bytes_done == 0) return {head, bytes};
  const double rate = static_cast<double>(snapshot.bytes_done) / snapshot.seconds;
  std::string rate_text = ", ";
  rate_text += size_text(rate);
  rate_text += "/s";
  // The subtraction below is unsigned, so a count beyond the total would wrap to a huge time left.
  if (snapshot.total_bytes == unknown || snapshot.total_bytes < snapshot.bytes_done) return {head, bytes, rate_text};
  std::string left = ", ";
  // With 1.2 GB of 3.4 GB done at 120 MB/s, 2200 / 120 = 18.3 seconds, shown as "0:18".
  left += duration_text(static_cast<double>(snapshot.total_bytes - snapshot.bytes_done) / rate);
  left += " left";
  return {head, bytes, rate_text, left};
}

// A terminate handler ends the process at once, the stack not unwound: the
// line is blanked first, then the handler there was before goes on.
std::terminate_handler terminate_after_blanking = nullptr;

[[noreturn]] void blank_status_line_then_terminate() {
  platform::erase_status_line_for_exit();
  if (terminate_after_blanking != nullptr) terminate_after_blanking();
  std::abort();
}

}  // namespace

// For "scan: 2 directories, 10 files" (29 characters) and ", 5 files/s" (11), a width of 40 shows
// both, 39 drops the rate, and 20 cuts the first part to "scan: 2 directories,".
std::string status_text(const Progress_snapshot& snapshot, std::size_t width) {
  const std::vector<std::string> parts = status_parts(snapshot);
  for (std::size_t shown = parts.size(); shown > 1; --shown) {
    std::string text;
    for (std::size_t i = 0; i < shown; ++i) text += parts[i];
    if (text.size() <= width) return text;
  }
  return parts.front().substr(0, width);
}

Status_terminal stderr_status_terminal(native_streambuf* stream) {
  return Status_terminal{stream, platform::stderr_terminal_columns, platform::set_status_line_width,
                         std::chrono::steady_clock::now};
}

void Progress::activate(Status_terminal terminal) {
  const std::lock_guard lock(mutex_);
  // Copied before the move on the next line empties `terminal`.
  now_ = terminal.now;
  terminal_ = std::move(terminal);
  in_stage_ = false;
  drawn_width_ = 0;
  console_line_open_ = false;
  // The lowest tick value makes the first draw due at once.
  next_draw_ = std::numeric_limits<Time::rep>::min();
  // Set last: other threads test this flag and then call now_ without the lock, so the clock must
  // be in place before they see true.
  active_ = true;
}

void Progress::deactivate() {
  const std::lock_guard lock(mutex_);
  if (!active_) return;
  erase();
  active_ = false;
  // Only after erase(), which needs the stream. now_ stays set for a thread already past its test
  // of active_; the null stream then stops it from drawing.
  terminal_.stream = nullptr;
}

void Progress::start_listing(const std::string& name) {
  Progress_snapshot stage;
  stage.stage = name;
  stage.listing = true;
  start(std::move(stage));
}

void Progress::start_stage(const std::string& name, std::uint64_t total_files, std::uint64_t total_bytes) {
  Progress_snapshot stage;
  stage.stage = name;
  stage.total_files = total_files;
  stage.total_bytes = total_bytes;
  start(std::move(stage));
}

void Progress::start(Progress_snapshot stage) {
  if (!active_) return;
  const std::lock_guard lock(mutex_);
  stage_ = std::move(stage);
  // count() adds without the lock, so workers of the former stage must have finished reporting by
  // now, or their late counts land in the new stage.
  dirs_done_ = 0;
  files_done_ = 0;
  bytes_done_ = 0;
  stage_start_ = now_();
  in_stage_ = true;
  // The redraw time carries over between stages: one starting 30 ms after the last draw first
  // shows at a count 70 ms or more later.
  draw_if_due(stage_start_);
}

void Progress::count(std::uint64_t dirs, std::uint64_t files, std::uint64_t bytes) {
  // A zero is not added: most reports carry one count, and every add
  // contends for the counter's cache line.
  if (dirs != 0) dirs_done_.fetch_add(dirs, std::memory_order_relaxed);
  if (files != 0) files_done_.fetch_add(files, std::memory_order_relaxed);
  if (bytes != 0) bytes_done_.fetch_add(bytes, std::memory_order_relaxed);
  const Time now = now_();
  if (now.time_since_epoch().count() < next_draw_.load(std::memory_order_relaxed)) return;
  // Whoever holds the lock is drawing or writing to the console: the next
  // count draws.
  const std::unique_lock lock(mutex_, std::try_to_lock);
  // draw_if_due tests the time again under the lock, as another thread may have drawn since the
  // test above.
  if (lock.owns_lock()) draw_if_due(now);
}

void Progress::finish() {
  if (!active_) return;
  const std::lock_guard lock(mutex_);
  erase();
  in_stage_ = false;
}

// `write` runs with the lock held, so it must not call back into this object's locking methods:
// the mutex is not recursive. While inactive, no line is drawn and erase() does nothing.
void Progress::write_console(const std::function<void()>& write, bool ends_line) {
  const std::lock_guard lock(mutex_);
  erase();
  write();
  console_line_open_ = !ends_line;
}

void Progress::draw_if_due(Time now) {
  // Returning before next_draw_ is moved on leaves the redraw due, so the first count after an
  // open console line ends can draw at once.
  if (!in_stage_ || console_line_open_ || terminal_.stream == nullptr) return;
  if (now.time_since_epoch().count() < next_draw_.load(std::memory_order_relaxed)) return;
  next_draw_.store((now + redraw_interval).time_since_epoch().count(), std::memory_order_relaxed);
  Progress_snapshot snapshot = stage_;
  snapshot.dirs_done = dirs_done_.load(std::memory_order_relaxed);
  snapshot.files_done = files_done_.load(std::memory_order_relaxed);
  snapshot.bytes_done = bytes_done_.load(std::memory_order_relaxed);
  // Can be negative when a stage starts between a counter's reading of the clock and its taking
  // the lock; status_parts then shows no rate.
  snapshot.seconds = std::chrono::duration<double>(now - stage_start_).count();
  const std::size_t room = usable_columns();
  const std::string text = status_text(snapshot, room);
  // A shorter line covers what is left of the longer one before it, as far
  // as the terminal is wide now.
  const std::size_t covered = std::max(text.size(), std::min(drawn_width_, room));
  if (covered == 0) return;
  native_string line(1, NS('\r'));
  line += widen(text);
  line.append(covered - text.size(), NS(' '));
  // Told before the write, so that an exit in the middle of it still blanks every column.
  terminal_.covering(covered);
  put(line);
  drawn_width_ = covered;
}

void Progress::erase() {
  if (drawn_width_ == 0 || terminal_.stream == nullptr) return;
  native_string blank(1, NS('\r'));
  // Limited to the present width, as blanks past the edge of a narrowed terminal would wrap.
  blank.append(std::min(drawn_width_, usable_columns()), NS(' '));
  blank += NS('\r');
  put(blank);
  drawn_width_ = 0;
  terminal_.covering(0);
}

// The last column is never written: a character there moves the cursor past
// it (or, on some consoles, down to the next line).
std::size_t Progress::usable_columns() const {
  const std::size_t columns = terminal_.columns();
  // The test keeps a width of 0 from wrapping round to the largest size.
  return columns > 0 ? columns - 1 : 0;
}

void Progress::put(const native_string& text) {
  terminal_.stream->sputn(text.data(), static_cast<std::streamsize>(text.size()));
  // The line has no newline, so it is flushed explicitly to show at once.
  terminal_.stream->pubsync();
}

Progress& console_progress() {
  static Progress progress;
  return progress;
}

// For a file of 100 bytes, two reads of 60 count 60 and then 40. left_ is a plain integer, so one
// object must not be used by two threads at once.
void File_progress::read(std::uint64_t bytes) {
  const std::uint64_t share = std::min(bytes, left_);
  left_ -= share;
  progress_->add(0, share);
}

// To be called once for each file: a second call would add no bytes but count another file.
void File_progress::done() {
  progress_->add(1, left_);
  left_ = 0;
}

Console_guard::int_type Console_guard::overflow(int_type ch) {
  // An end-of-file argument carries no character to write; the returned value is one that means
  // success.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const native_char character = traits_type::to_char_type(ch);
  int_type result = traits_type::eof();
  progress_.write_console([&] { result = target_->sputc(character); }, character == NS('\n'));
  return result;
}

std::streamsize Console_guard::xsputn(const native_char* text, std::streamsize count) {
  // Also keeps text[count - 1] below within the text.
  if (count <= 0) return 0;
  std::streamsize written = 0;
  progress_.write_console([&] { written = target_->sputn(text, count); }, text[count - 1] == NS('\n'));
  return written;
}

// A flush brings no new text, so the status line is left standing and no lock is taken.
int Console_guard::sync() { return target_->pubsync(); }

Terminal_progress::Terminal_progress() {
  // Leaves saved_err_ null, by which the destructor knows there is nothing to undo.
  if (!platform::stderr_is_terminal()) return;
  saved_out_ = out().rdbuf();
  saved_err_ = err().rdbuf();
  out_guard_ = std::make_unique<Console_guard>(saved_out_, console_progress());
  err_guard_ = std::make_unique<Console_guard>(saved_err_, console_progress());
  out().rdbuf(out_guard_.get());
  err().rdbuf(err_guard_.get());
  // Given the stream's own buffer, not the guard: drawing through the guard would enter
  // write_console and lock the mutex a second time.
  console_progress().activate(stderr_status_terminal(saved_err_));
  terminate_after_blanking = std::set_terminate(blank_status_line_then_terminate);
}

Terminal_progress::~Terminal_progress() {
  if (saved_err_ == nullptr) return;
  std::set_terminate(terminate_after_blanking);
  console_progress().deactivate();
  // The streams get their own buffers back here because the guards are destroyed right after this
  // body.
  out().rdbuf(saved_out_);
  err().rdbuf(saved_err_);
}
