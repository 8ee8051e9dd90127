// The statuses the process exits with, all in one place.
#pragma once

// The reports were written (or help, the version or the usage was shown).
inline constexpr int exit_success = 0;
// The run could not do what it was asked: a report could not be written,
// the process ran out of memory, the working directory is gone.
inline constexpr int exit_failure = 1;
// The command line was not understood: nothing was scanned or written.
inline constexpr int exit_usage = 2;
// The reports were written (the memos cleared), but a starting directory
// could not be scanned: they tell nothing of it.
inline constexpr int exit_starting_dir_unscanned = 4;
