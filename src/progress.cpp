#include "progress.h"

#include <cstdio>

#include "diagnostics.h"
#include "platform/terminal.h"

namespace {

// Decimal units, one decimal place from a thousand on: "999 B", "1.2 kB".
std::string size_text(double bytes) {
  static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  std::size_t unit = 0;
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
    std::snprintf(text, sizeof(text), "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof(text), "%llu:%02llu", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

std::string status_text(const Progress_snapshot& snapshot) {
  constexpr std::uint64_t unknown = Progress_snapshot::unknown;
  // Built by appending: GCC 12 takes some "literal" + string chains for
  // overlapping copies (-Wrestrict).
  std::string text = snapshot.stage;
  text += ": ";
  text += std::to_string(snapshot.files_done);
  if (snapshot.total_files != unknown) {
    text += '/';
    text += std::to_string(snapshot.total_files);
  }
  text += " files, ";
  text += size_text(static_cast<double>(snapshot.bytes_done));
  if (snapshot.total_bytes != unknown) {
    text += '/';
    text += size_text(static_cast<double>(snapshot.total_bytes));
  }
  if (snapshot.seconds > 0 && snapshot.bytes_done > 0) {
    const double rate = static_cast<double>(snapshot.bytes_done) / snapshot.seconds;
    text += ", ";
    text += size_text(rate);
    text += "/s";
    if (snapshot.total_bytes != unknown && snapshot.total_bytes >= snapshot.bytes_done) {
      text += ", ";
      text += duration_text(static_cast<double>(snapshot.total_bytes - snapshot.bytes_done) / rate);
      text += " left";
    }
  }
  if (text.size() > status_width) text.resize(status_width);
  return text;
}

void Progress::activate(native_streambuf* terminal, Clock now) {
  const std::lock_guard lock(mutex_);
  terminal_ = terminal;
  now_ = std::move(now);
  in_stage_ = false;
  ever_drawn_ = false;
  drawn_width_ = 0;
  console_line_open_ = false;
  active_ = true;
}

void Progress::deactivate() {
  const std::lock_guard lock(mutex_);
  if (!active_) return;
  erase();
  active_ = false;
  terminal_ = nullptr;
}

void Progress::start_stage(const std::string& name, std::uint64_t total_files, std::uint64_t total_bytes) {
  if (!active_) return;
  const std::lock_guard lock(mutex_);
  stage_ = Progress_snapshot{name, 0, 0, total_files, total_bytes, 0};
  stage_start_ = now_();
  in_stage_ = true;
  draw_if_due();
}

void Progress::add(std::uint64_t files, std::uint64_t bytes) {
  if (!active_) return;
  const std::lock_guard lock(mutex_);
  if (!in_stage_) return;
  stage_.files_done += files;
  stage_.bytes_done += bytes;
  draw_if_due();
}

void Progress::finish() {
  if (!active_) return;
  const std::lock_guard lock(mutex_);
  erase();
  in_stage_ = false;
}

void Progress::write_console(const std::function<void()>& write, bool ends_line) {
  const std::lock_guard lock(mutex_);
  erase();
  write();
  console_line_open_ = !ends_line;
}

void Progress::draw_if_due() {
  if (!in_stage_ || console_line_open_ || terminal_ == nullptr) return;
  const auto now = now_();
  if (ever_drawn_ && now - last_draw_ < redraw_interval) return;
  Progress_snapshot snapshot = stage_;
  snapshot.seconds = std::chrono::duration<double>(now - stage_start_).count();
  const std::string text = status_text(snapshot);
  const std::size_t width = text.size();
  native_string line(1, NS('\r'));
  line += widen(text);
  // A shorter line covers what is left of the longer one before it.
  if (width < drawn_width_) line.append(drawn_width_ - width, NS(' '));
  put(line);
  drawn_width_ = std::max(width, drawn_width_);
  last_draw_ = now;
  ever_drawn_ = true;
}

void Progress::erase() {
  if (drawn_width_ == 0 || terminal_ == nullptr) return;
  native_string blank(1, NS('\r'));
  blank.append(drawn_width_, NS(' '));
  blank += NS('\r');
  put(blank);
  drawn_width_ = 0;
}

void Progress::put(const native_string& text) {
  terminal_->sputn(text.data(), static_cast<std::streamsize>(text.size()));
  terminal_->pubsync();
}

Progress& console_progress() {
  static Progress progress;
  return progress;
}

Console_guard::int_type Console_guard::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const native_char character = traits_type::to_char_type(ch);
  int_type result = traits_type::eof();
  progress_.write_console([&] { result = target_->sputc(character); }, character == NS('\n'));
  return result;
}

std::streamsize Console_guard::xsputn(const native_char* text, std::streamsize count) {
  if (count <= 0) return 0;
  std::streamsize written = 0;
  progress_.write_console([&] { written = target_->sputn(text, count); }, text[count - 1] == NS('\n'));
  return written;
}

int Console_guard::sync() { return target_->pubsync(); }

Terminal_progress::Terminal_progress() {
  if (!platform::stderr_is_terminal()) return;
  saved_out_ = out().rdbuf();
  saved_err_ = err().rdbuf();
  out_guard_ = std::make_unique<Console_guard>(saved_out_, console_progress());
  err_guard_ = std::make_unique<Console_guard>(saved_err_, console_progress());
  out().rdbuf(out_guard_.get());
  err().rdbuf(err_guard_.get());
  console_progress().activate(saved_err_);
}

Terminal_progress::~Terminal_progress() {
  if (saved_err_ == nullptr) return;
  console_progress().deactivate();
  out().rdbuf(saved_out_);
  err().rdbuf(saved_err_);
}
