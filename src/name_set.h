// Sets of names (starting directories, paths, file names) in ordinal order of
// their native units.
#pragma once

#include <set>

#include "platform/native.h"

using Name_set = std::set<native_string>;

// Every element followed by the separator, the last one included.
native_string join_strings(const Name_set& strings, const native_string& separator);

// A name as the report and the console show it: every control character
// (units 0x00 to 0x1F and 0x7F) as a backslash, "x" and two uppercase
// hexadecimal digits, so that no name can break a line or steer a terminal;
// every other unit as it is.
native_string shown_name(const native_string& name);
// join_strings() of the names as shown_name() gives them.
native_string join_shown_names(const Name_set& names, const native_string& separator);
