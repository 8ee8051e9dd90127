#include <windows.h>

#include <algorithm>
#include <atomic>

#include "platform/terminal.h"

namespace platform {

namespace {
std::atomic<std::size_t> status_columns{0};
}  // namespace

// Only a console has a console mode: a redirected handle (file, pipe, the
// NUL device, which _isatty would take for a terminal) has none.
bool stderr_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// The visible window, not the screen buffer, which may be wider and scroll.
std::size_t stderr_terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 80;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<std::size_t>(columns) : 80;
}

void set_status_line_width(std::size_t columns) { status_columns.store(columns); }

void erase_status_line_for_exit() {
  const std::size_t columns = status_columns.exchange(0);
  if (columns == 0) return;
  char blank[1024];
  const std::size_t count = std::min(columns, sizeof blank - 2);
  blank[0] = '\r';
  std::fill(blank + 1, blank + 1 + count, ' ');
  blank[count + 1] = '\r';
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), blank, static_cast<DWORD>(count + 2), &written, nullptr);
}

}  // namespace platform
