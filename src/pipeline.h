// The whole run once the command line is read: scan, the three passes, the
// pruning and the two searches, then the report in the working directory.
#pragma once

#include <vector>

#include "name_set.h"

inline constexpr const char* report_file_name = "twinseek_results.txt";

// The process exit status of a run that wrote its report, and of one that
// could not.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;

struct Options;

// Runs on the starting directories in the order the user named them; returns
// exit_success when the reports were written.
int run_pipeline(const std::vector<native_string>& starting_dirs, const Options& options);
