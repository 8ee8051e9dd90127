// The findings as JSON, for other programs to read: the entries of the text
// report with its covered directories, in the same order, with the digests
// the text leaves out and the bytes each would free.
//
//   {"findings": [
//     {"kind": "common_files", "size": ..., "reclaimable": ..., "directories": [...], "files": [...],
//      "copies": {"<digest>": [<full paths>], ...}},
//     {"kind": "equal_files" or "equal_directories", "size": ..., "reclaimable": ..., "digest": "...",
//      "paths": [...]},
//     {"kind": "covered_directory", "size": ..., "reclaimable": ..., "path": ...,
//      "copies_in": [{"path": ..., "bytes": ...}, ...]},
//     ...],
//   "reclaimable_total": ...,
//   "run": {"version": ..., "workers": ..., "reader": {"mode": "one" or "all",
//           "chosen_by": "option", "measured" or "rotational flag", "scattered_read_ms": ... or null},
//           "memo": ..., "files_scanned": ..., "bytes_read": ..., "memo_records_read": ...,
//           "memo_records_written": ..., "stage_seconds": {"scan", "partial", "full", "findings"}}}
//
// An entry whose paths include two or more that reach one file (for
// directories: that hold the same files) ends with "links": [[paths], ...].
//
// A name is a JSON string when it is Unicode text. Any other name (bytes that
// are not UTF-8 on POSIX, UTF-16 with a lone surrogate on Windows) is the
// object {"hex": "..."} holding its bytes, or its code units as four digits
// each, in lowercase hexadecimal: no name is ever changed or lost.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "findings.h"
#include "run_facts.h"

nlohmann::ordered_json json_of_name_bytes(std::string_view bytes);
nlohmann::ordered_json json_of_name_units(std::u16string_view units);
// The native one of the two above.
nlohmann::ordered_json json_of_name(const native_string& name);

// Takes each piece of the JSON text in turn.
using Json_put = std::function<void(std::string_view piece)>;

// The whole JSON text, ending in a newline, a piece at a time. A name's
// characters that steer a terminal are escaped: the report shows as it
// reads, and parses back to the same names.
void write_json_report(const Findings& findings, const Run_facts& run, const Json_put& put);
