// The entry: banner, usage, the starting directories, and the guard around
// the run.
#pragma once

#include <vector>

#include "platform/native.h"

// Each argument as typed, made absolute against `working_dir` when relative,
// with one separator appended when it does not end in one; in the order
// given, an argument that spells one before it again left out.
std::vector<native_string> starting_dirs_from_arguments(const std::vector<native_string>& arguments,
                                                        const native_string& working_dir);

// The whole program for the arguments after the program's own path; returns
// the exit status.
int twinseek_main(const std::vector<native_string>& arguments);
