// The findings as JSON, for other programs to read: the same entries as the
// text report, in the same order, with the digests the text leaves out.
//
//   {"findings": [
//     {"kind": "common_files", "size": ..., "directories": [...], "files": [...],
//      "copies": {"<digest>": [<full paths>], ...}},
//     {"kind": "equal_files" or "equal_directories", "size": ..., "digest": "...", "paths": [...]},
//     ...]}
//
// A name is a JSON string when it is Unicode text. Any other name (bytes that
// are not UTF-8 on POSIX, UTF-16 with a lone surrogate on Windows) is the
// object {"hex": "..."} holding its bytes, or its code units as four digits
// each, in lowercase hexadecimal: no name is ever changed or lost.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "findings.h"

nlohmann::ordered_json json_of_name_bytes(std::string_view bytes);
nlohmann::ordered_json json_of_name_units(std::u16string_view units);
// The native one of the two above.
nlohmann::ordered_json json_of_name(const native_string& name);

// The whole JSON text, ending in a newline.
void write_json_report(std::string& text, const Results& results);
