// Sets of names (starting directories, paths, file names) in ordinal order of
// their native units.
#pragma once

#include <set>

#include "platform/native.h"

using Name_set = std::set<native_string>;

// Every element followed by the separator, the last one included.
native_string join_strings(const Name_set& strings, const native_string& separator);
