#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/terminal.h"
#include "platform/terminal_blank.h"

namespace platform {

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

std::size_t stderr_terminal_columns() {
  winsize size{};
  // A pseudo-terminal whose size nobody set says 0 columns.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

void erase_status_line_for_exit() {
  // Only write() is safe here: the blank line is built in place.
  char blank[1024];
  const std::size_t count = take_status_blank(blank);
  if (count == 0) return;
  const ssize_t written = write(STDERR_FILENO, blank, count);
  (void)written;
}

}  // namespace platform
