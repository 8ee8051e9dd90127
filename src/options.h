// The command line: what the options mean, the values they take, and the
// help and version texts.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "exit_status.h"
#include "platform/native.h"

#ifdef _WIN32
inline constexpr const char* program_name = "twinseek.exe";
#else
inline constexpr const char* program_name = "twinseek";
#endif

// What the run does with the digests it keeps with each file.
// Below this size a stored digest costs more than it saves.
inline constexpr std::uint64_t default_memo_min_size = 16 * 1024;

enum class Memo_mode {
  write,  // take a stored digest that is still valid, store each new one a later run needs
  read,   // take a stored digest that is still valid, store none
  off,    // neither take nor store any
  clear,  // remove the stored digests of the files read, store none
};

// Who reads the content of files.
enum class Reader_mode {
  automatic,  // one reader where reads of a disk take a seek's time
  one,        // one reader, in the order the files lie on their disk
  all,        // every digest worker reads what it digests
};

// The text report's name when -o names none, in the working directory.
inline constexpr const char* report_file_name = "twinseek_results.txt";

struct Options {
  // The directories to compare, as given.
  std::vector<native_string> directories;
  // The text report, relative to the working directory unless absolute.
  native_string report_name = widen(report_file_name);
  // The JSON report, when one is asked for.
  std::optional<native_string> json_name;
  // Workers that list directories and digest files; 0: one per processor.
  unsigned threads = 0;
  Memo_mode memo = Memo_mode::write;
  // Files smaller than this get no stored digest. On ext4 a file's first
  // record takes a 4 KiB block of its own, and writing it costs about as much
  // as reading and digesting 16 KiB; a later run reads a file this small
  // again for about what taking its record would cost.
  std::uint64_t memo_min_size = default_memo_min_size;
  Reader_mode reader = Reader_mode::automatic;
  // Count every path as a copy, even one that reaches the same file as
  // another; by default the paths of one file are that one file.
  bool hard_links = false;
  // List the covered directories in the text report too.
  bool covered = false;
  bool help = false;
  bool version = false;
};

inline constexpr unsigned max_threads = 4096;

// The report name that stands for standard output.
inline constexpr const native_char* standard_output_name = NS("-");
// Whether a report named so goes to standard output ("-", /dev/stdout), so
// that the console's lines must go to standard error.
bool writes_standard_output(const native_string& report_name);
// Whether report names `a` and `b` name one file: both standard output, the
// same absolute path once ".", ".." and repeated separators are gone
// (relative to `working_dir`), or the same file where both exist.
bool same_report_file(const native_string& a, const native_string& b, const native_string& working_dir);

struct Parsed_options {
  Options options;
  // One line naming what was not understood; empty when all was.
  native_string error;
};

// The arguments after the program's own path. "--" ends the options: every
// argument after it is a directory, even one that starts with '-'.
Parsed_options parse_options(const std::vector<native_string>& arguments);

// The usage with every option, ending in a newline.
native_string help_text();
// The program's version and where its SHA-512 comes from, ending in a newline.
native_string version_text();
// The line that follows an error, pointing to --help (no newline).
native_string help_hint();

// A size in bytes, or with K, M or G for units of 1,024, 1,024² or 1,024³;
// nullopt for anything else, 64-bit overflow included.
std::optional<std::uint64_t> parse_size(const std::string& text);
