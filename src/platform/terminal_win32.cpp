#include <windows.h>

#include "platform/terminal.h"
#include "platform/terminal_blank.h"

namespace platform {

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

void erase_status_line_for_exit() {
  char blank[1024];
  const std::size_t count = take_status_blank(blank);
  if (count == 0) return;
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), blank, static_cast<DWORD>(count), &written, nullptr);
}

}  // namespace platform
