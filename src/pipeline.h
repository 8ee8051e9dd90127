// The whole run once the command line is read: scan, the three passes, the
// pruning and the two searches, then the report in the starting directory.
#pragma once

#include <set>

#include "platform/native.h"

// Starting directories and other sets of names, in ordinal order of their
// native units.
using Name_set = std::set<native_string>;

inline constexpr const char* report_file_name = "twinseek_results.txt";

// The process exit status of a run that wrote its report, and of one that
// could not.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;

struct Options;

// Returns exit_success when the reports were written.
int run_pipeline(Name_set starting_dirs, const Options& options);

native_string get_current_dir();
// Makes `path` the current directory; on failure says so on standard error.
bool set_current_dir(const native_string& path);
// Every element followed by the separator, the last one included.
native_string join_strings(const Name_set& strings, const native_string& separator);
