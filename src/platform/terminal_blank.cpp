/*
 * Keeps the drawn width in one atomic, which the exit path swaps for 0 as it builds the blanking
 * bytes.
 */
#include "platform/terminal_blank.h"

#include <algorithm>
#include <atomic>

#include "platform/terminal.h"

namespace platform {

namespace {
std::atomic<std::size_t> status_columns{0};
}  // namespace

void set_status_line_width(std::size_t columns) { status_columns.store(columns); }

std::size_t take_status_blank(char (&line)[1024]) {
  const std::size_t columns = status_columns.exchange(0);
  if (columns == 0) return 0;
  // Two bytes stay free for the carriage returns: 2000 columns give 1022 spaces, 1024 bytes in
  // all.
  const std::size_t count = std::min(columns, sizeof line - 2);
  line[0] = '\r';
  std::fill(line + 1, line + 1 + count, ' ');
  line[count + 1] = '\r';
  return count + 2;
}

}  // namespace platform
