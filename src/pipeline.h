// The whole run once the command line is read: the scan, the stages and the
// searches, then the reports.
#pragma once

#include <vector>

#include "exit_status.h"
#include "platform/native.h"

struct Options;

// Runs on the starting directories in the order the user named them; returns
// exit_success when the reports were written, exit_starting_dir_unscanned
// when they were but a starting directory could not be scanned.
int run_pipeline(const std::vector<native_string>& starting_dirs, const Options& options);
