// Whether a console stream is a terminal a person watches, as opposed to a
// file or a pipe: the status line is drawn only on one.
#pragma once

#include <cstddef>

namespace platform {

bool stderr_is_terminal();
// The width in columns of standard error's terminal now, which a person may
// change at any time; 80 when it cannot be told.
std::size_t stderr_terminal_columns();

// The columns the status line takes on standard error's terminal now, 0 when
// none is drawn: a signal or console interrupt that ends the process blanks
// them first, so that no status line is left on screen.
void set_status_line_width(std::size_t columns);
// Blanks the status line set above, if any; safe in a signal handler.
void erase_status_line_for_exit();

}  // namespace platform
