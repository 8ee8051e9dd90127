// Sets of names (starting directories, paths, file names) in ordinal order of
// their native units.
#pragma once

#include <boost/container/flat_set.hpp>
#include <vector>

#include "diagnostics.h"
#include "platform/native.h"

// A sorted array rather than a tree: a report of a million paths pays no
// node and no allocation per name beyond the name's own.
using Name_set = boost::container::flat_set<native_string>;

// The set of `names`, sorted once rather than kept sorted name by name, in
// the room the names are in.
Name_set name_set_of(Name_set::sequence_type&& names);

// A name as the report and the console show it: every control character
// (units 0x00 to 0x1F and 0x7F) as a backslash, "x" and two uppercase
// hexadecimal digits, so that no name can break a line or steer a terminal;
// every other unit as it is.
native_string shown_name(const native_string& name);
// Writes every name as shown_name() gives it, each on a line of its own.
void write_shown_lines(native_ostream& stream, const Name_set& names);
