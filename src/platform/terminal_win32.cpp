#include <windows.h>

#include "platform/terminal.h"

namespace platform {

// Only a console has a console mode: a redirected handle (file, pipe, the
// NUL device, which _isatty would take for a terminal) has none.
bool stderr_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace platform
