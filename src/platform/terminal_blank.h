// What both terminal implementations share: the width of the status line
// now drawn, and the blank line that covers it as the process ends.
#pragma once

#include <cstddef>

namespace platform {

// Takes the status line's width (so that it is blanked once) and fills
// `line` with a carriage return, that many spaces (as many as fit) and a
// carriage return; the bytes to write, 0 when no line is drawn. Safe in a
// signal handler.
std::size_t take_status_blank(char (&line)[1024]);

}  // namespace platform
