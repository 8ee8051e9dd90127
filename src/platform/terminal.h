// Whether a console stream is a terminal a person watches, as opposed to a
// file or a pipe: the status line is drawn only on one.
#pragma once

namespace platform {

bool stderr_is_terminal();

}  // namespace platform
