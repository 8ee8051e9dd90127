#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/terminal.h"

namespace platform {

namespace {
std::atomic<std::size_t> status_columns{0};
}  // namespace

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

std::size_t stderr_terminal_columns() {
  winsize size{};
  // A pseudo-terminal whose size nobody set says 0 columns.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

void set_status_line_width(std::size_t columns) { status_columns.store(columns); }

void erase_status_line_for_exit() {
  const std::size_t columns = status_columns.exchange(0);
  if (columns == 0) return;
  // Only write() is safe here: the blank line is built in place.
  char blank[1024];
  const std::size_t count = std::min(columns, sizeof blank - 2);
  blank[0] = '\r';
  std::fill(blank + 1, blank + 1 + count, ' ');
  blank[count + 1] = '\r';
  const ssize_t written = write(STDERR_FILENO, blank, count + 2);
  (void)written;
}

}  // namespace platform
