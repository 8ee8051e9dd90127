// Sets of names (starting directories, paths, file names) in ordinal order of
// their native units.
#pragma once

#include <set>

#include "diagnostics.h"
#include "platform/native.h"

using Name_set = std::set<native_string>;

// A name as the report and the console show it: every control character
// (units 0x00 to 0x1F and 0x7F) as a backslash, "x" and two uppercase
// hexadecimal digits, so that no name can break a line or steer a terminal;
// every other unit as it is.
native_string shown_name(const native_string& name);
// Writes every name as shown_name() gives it, each on a line of its own.
void write_shown_lines(native_ostream& stream, const Name_set& names);
