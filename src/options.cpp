/*
 * Turns the command line into checked options, or into one line of error text, and builds the help
 * and version texts. One description of the options serves both the parser and the help, so the
 * two cannot drift apart. Parsing goes in two steps: CLI11 first stores the raw text of each
 * option, then that text is checked and converted, and a default stays in place where an option
 * was not given. Errors travel as text in the result instead of as exceptions. The rest decides
 * whether two report names lead to one place, first by name and then by the identity of the files.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <limits>

#include "platform/platform.h"
#include "platform/sha512.h"
#include "platform/sha512_lanes.h"
#include "text_encoding.h"

namespace {

// The option values as typed, before they are checked. The parser works in
// narrow text; on Windows every argument reaches it as WTF-8, so that a name
// comes back unit for unit.
struct Typed_values {
  std::vector<std::string> directories;
  // Kept as text even where a number or a mode is meant, so that the checks, and the wording of
  // their errors, are ours and not CLI11's.
  std::string report_name;
  std::string json_name;
  std::string threads;
  std::string memo;
  std::string memo_min_size;
  std::string reader;
  bool hard_links = false;
  bool covered = false;
  bool help = false;
  bool version = false;
};

#ifdef _WIN32
constexpr const char* memo_min_size_help = "Accepted, with no effect on Windows";
#else
constexpr const char* memo_min_size_help = "Keep no digest with files under SIZE bytes (default 16K)";
#endif

// CLI11 does not wrap descriptions: each stays short enough for one line of
// 80 columns, and the details go below the options.
void describe_options(CLI::App& app, Typed_values& values) {
  // The parser is given only the arguments after the program's path, so the name shown in the
  // usage has to be set here.
  app.name(program_name);
  app.description(
      "Finds files with equal content, directory trees with equal content, and\n"
      "directories that share copies of three or more files.");
  // Width of the column that holds the option names; the descriptions start after it.
  app.get_formatter()->column_width(24);
  // Our own flags instead of CLI11's, which end parsing by throwing.
  app.set_help_flag();
  // Without disable_flag_override CLI11 would accept a value with a flag, as in "--help=false".
  app.add_flag("-h,--help", values.help, "Print this help and exit")->disable_flag_override();
  app.add_flag("-V,--version", values.version, "Print the version and the SHA-512 provider")->disable_flag_override();
  // As with most programs, a repeated option takes its last value.
  const auto last = CLI::MultiOptionPolicy::TakeLast;
  // The default has to be spelled out in the description, as the bound string stays empty until
  // the option is typed; the default itself lives in Options.
  app.add_option("-o,--output", values.report_name, std::string("The text report (default: ") + report_file_name + ")")
      ->type_name("FILE")
      ->multi_option_policy(last);
  app.add_option("--json", values.json_name, "Also write the findings as JSON")
      ->type_name("FILE")
      ->multi_option_policy(last);
  app.add_option("-j,--threads", values.threads, "Worker threads, N >= 1 (default: one per processor)")
      ->type_name("N")
      ->multi_option_policy(last);
  app.add_option("--memo", values.memo, "Digests kept with the files: write, read, off, clear")
      ->type_name("MODE")
      ->multi_option_policy(last);
  app.add_option("--memo-min-size", values.memo_min_size, memo_min_size_help)
      ->type_name("SIZE")
      ->multi_option_policy(last);
  app.add_option("--reader", values.reader, "Who reads file content: auto, one, all")
      ->type_name("MODE")
      ->multi_option_policy(last);
  app.add_flag("--hard-links", values.hard_links, "Count hard links to one file as copies")->disable_flag_override();
  app.add_flag("--covered", values.covered, "Also list the covered directories")->disable_flag_override();
  // The one positional argument: it gathers every directory in the order given. The empty type
  // name keeps CLI11 from printing a type beside it in the help.
  app.add_option("DIRECTORY", values.directories, "The directories to compare")->type_name("");
  app.footer(
      "An argument after -- is a directory even when it starts with -.\n"
      "The text report is written in the working directory unless FILE says otherwise.\n"
      "A FILE of - is standard output; the console's lines then go to standard error.\n"
      "\n"
      "--memo MODE: write (the default) takes each stored digest that is still valid\n"
      "and stores each new one a later run needs; read takes them and stores none;\n"
      "off neither takes nor stores; clear removes them from every file of the trees,\n"
      "says how many, and writes no report.\n"
      "--memo-min-size SIZE: bytes, or with K, M or G for units of 1,024.\n"
      "--reader MODE: one reads files one at a time in the order they lie on the\n"
      "disk, while the workers digest; all lets every worker read; auto (the default)\n"
      "takes one when reads past the cache at a few places of the files to read\n"
      "take a seek's time (a median of 3 ms or more) on a disk, else all.\n"
      "--hard-links: by default the paths that reach one file (hard links) are one\n"
      "file: deleting one of them frees nothing while another remains, so they are\n"
      "no copies. With it every path counts as a copy, as in earlier versions.\n"
      "--covered: a covered directory has a copy of each of its files elsewhere; the\n"
      "ones listed can be deleted together and every content keeps a copy. Deleting\n"
      "anything else with them (a member of another finding) is outside that promise.\n"
      "The JSON report always lists them.\n"
      "\n"
      "Exit status: 0 when the report was written (or for --help, --version, or no\n"
      "directory), 1 when the run ended early or a report could not be written,\n"
      "2 for a command line it does not understand, 3 when an internal check failed,\n"
      "4 when the report was written but a starting directory could not be scanned.");
}

// Takes decimal digits only, so a sign, a space or a fraction is refused. The limit of four
// characters fits max_threads and means std::stoul can neither overflow nor throw. "0008" gives 8,
// "00008" is too long, and "0" and "4097" fail the range check. A larger max_threads with more
// digits would need a longer limit here.
std::optional<unsigned> parse_threads(const std::string& text) {
  if (text.empty() || text.size() > 4 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const unsigned count = static_cast<unsigned>(std::stoul(text));
  if (count < 1 || count > max_threads) return std::nullopt;
  return count;
}

// The match is exact and case-sensitive: "Write" and an empty text give nullopt, which the caller
// turns into an error.
std::optional<Memo_mode> parse_memo_mode(const std::string& text) {
  if (text == "write") return Memo_mode::write;
  if (text == "read") return Memo_mode::read;
  if (text == "off") return Memo_mode::off;
  if (text == "clear") return Memo_mode::clear;
  return std::nullopt;
}

std::optional<Reader_mode> parse_reader_mode(const std::string& text) {
  if (text == "auto") return Reader_mode::automatic;
  if (text == "one") return Reader_mode::one;
  if (text == "all") return Reader_mode::all;
  return std::nullopt;
}

// The value is quoted so that an empty one still shows: "invalid value '' for --output: expected a
// file name".
std::string invalid_value(const std::string& option, const std::string& value, const std::string& expected) {
  return "invalid value '" + value + "' for " + option + ": expected " + expected;
}

// Checks the typed values into `options`; the error text, or empty.
std::string take_values(const Typed_values& values, const CLI::App& app, Options& options) {
  // The directories and flags need no check and are copied first, so they are set even when a
  // later value is refused. The first bad value ends the function, and the options after it keep
  // their defaults.
  for (const std::string& directory : values.directories) options.directories.push_back(native_from_narrow(directory));
  options.help = values.help;
  options.hard_links = values.hard_links;
  options.covered = values.covered;
  options.version = values.version;
  // The count tells an option that was not given from one given an empty value: the first keeps
  // the default, the second is an error. The same holds for each option below.
  if (app.count("--output") > 0) {
    if (values.report_name.empty()) return invalid_value("--output", "", "a file name");
    options.report_name = native_from_narrow(values.report_name);
  }
  if (app.count("--json") > 0) {
    if (values.json_name.empty()) return invalid_value("--json", "", "a file name");
    options.json_name = native_from_narrow(values.json_name);
  }
  if (app.count("--threads") > 0) {
    const std::optional<unsigned> threads = parse_threads(values.threads);
    if (!threads) {
      return invalid_value("--threads", values.threads, "a whole number from 1 to " + std::to_string(max_threads));
    }
    options.threads = *threads;
  }
  if (app.count("--memo") > 0) {
    const std::optional<Memo_mode> memo = parse_memo_mode(values.memo);
    if (!memo) return invalid_value("--memo", values.memo, "write, read, off or clear");
    options.memo = *memo;
  }
  if (app.count("--reader") > 0) {
    const std::optional<Reader_mode> reader = parse_reader_mode(values.reader);
    if (!reader) return invalid_value("--reader", values.reader, "auto, one or all");
    options.reader = *reader;
  }
  if (app.count("--memo-min-size") > 0) {
    const std::optional<std::uint64_t> size = parse_size(values.memo_min_size);
    if (!size)
      return invalid_value("--memo-min-size", values.memo_min_size, "a number of bytes, optionally with K, M or G");
    options.memo_min_size = *size;
  }
  return {};
}

// CLI11 names each argument it could not place; ours are all options, as
// every other argument is a directory.
std::string unknown_option_text(const CLI::App& app) {
  // Filled by the parse that has just thrown, so this is called only after a failed parse, on the
  // same app.
  const std::vector<std::string> unknown = app.remaining();
  if (unknown.empty()) return "unknown option";
  const std::string& first = unknown.front();
  // "--name=value" is named by its option alone.
  const std::size_t equals = first.rfind("--", 0) == 0 ? first.find('=') : std::string::npos;
  // substr up to npos keeps the whole text. "--colour=red" is cut at 8 and reported as "--colour",
  // while "-x=3" does not start with "--" and is reported whole.
  return "unknown option '" + first.substr(0, equals) + "'";
}

// `path` made absolute against `working_dir`, without ".", ".." and repeated
// separators.
native_string normal_path(const native_string& path, const native_string& working_dir) {
  // Works on the text alone and never asks the file system, so the path need not exist and a
  // symbolic link is not followed. With "/w" as the working directory, "./a//../b" becomes
  // "/w/./a//../b": w and a are kept, ".." drops a, b is added, and the result is "/w/b".
  const native_string whole =
      platform::is_absolute_path(path) ? path : working_dir + native_string(1, path_separator) + path;
  std::vector<native_string> names;
  std::size_t start = 0;
  // Everything before the first name (a drive, a share) stays as it is.
  native_string head;
  // Runs one step past the last character, so that the end of the text closes the last name as a
  // separator would.
  for (std::size_t at = 0; at <= whole.size(); ++at) {
    if (at < whole.size() && whole[at] != path_separator && whole[at] != NS('/')) continue;
    const native_string name = whole.substr(start, at - start);
    start = at + 1;
    // Only the first name can become the head, as in "C:" of "C:\a". Kept apart from the names, it
    // cannot be removed by a "..".
    if (head.empty() && names.empty() && name.find(NS(':')) != native_string::npos) {
      head = name;
    } else if (name == NS("..")) {
      // At the root there is nothing to drop, so "/../a" is "/a".
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != NS(".")) {
      names.push_back(name);
    }
  }
  native_string normal = head;
  for (const native_string& name : names) normal += path_separator + name;
  return normal;
}

}  // namespace

bool writes_standard_output(const native_string& report_name) {
  return report_name == standard_output_name || platform::names_standard_output(report_name);
}

bool same_report_file(const native_string& a, const native_string& b, const native_string& working_dir) {
  // "-" is no file of the working directory.
  if (a == standard_output_name || b == standard_output_name) {
    // Once one name is "-", only another name for standard output can match it; comparing paths
    // would take "-" for a file in the working directory.
    return writes_standard_output(a) && writes_standard_output(b);
  }
  // Compared by name first, because a report that has not been written yet has no identity to
  // compare.
  if (normal_path(a, working_dir) == normal_path(b, working_dir)) return true;
  platform::Identity of_a;
  platform::Identity of_b;
  // Catches what the names cannot show, such as two links to one file. The identities are compared
  // only after both lookups succeed; if either fails, the names count as different files.
  return platform::identity_at_path(a, of_a) && platform::identity_at_path(b, of_b) && of_a.same_object(of_b);
}

std::optional<std::uint64_t> parse_size(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // At least one digit must come first, so "", "K" and "-1" are refused.
  if (digits == 0) return std::nullopt;
  std::uint64_t unit = 1;
  const std::string suffix = text.substr(digits);
  if (suffix == "K" || suffix == "k") {
    unit = std::uint64_t{1} << 10;
  } else if (suffix == "M" || suffix == "m") {
    unit = std::uint64_t{1} << 20;
  } else if (suffix == "G" || suffix == "g") {
    unit = std::uint64_t{1} << 30;
  } else if (!suffix.empty()) {
    // The suffix is all that follows the digits, so "10KB", "1.5G" and "16 K" are refused.
    return std::nullopt;
  }
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. After
    // 1844674407370955161 a digit 5 is accepted and gives exactly the 64-bit maximum; with a digit
    // 6 the bound falls to 1844674407370955160 and the number is refused.
    if (number > (max - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  // The unit can overflow too: with G the largest number accepted is 17179869183, as 17179869184
  // times 2^30 is 2^64. "16K" passes and gives 16384.
  if (number > max / unit) return std::nullopt;
  return number * unit;
}

Parsed_options parse_options(const std::vector<native_string>& arguments) {
  Parsed_options parsed;
  // The app keeps references to these values and writes through them while parsing, so they must
  // outlive it.
  Typed_values values;
  CLI::App app;
  describe_options(app, values);
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed;
  reversed.reserve(arguments.size());
  for (auto argument = arguments.rbegin(); argument != arguments.rend(); ++argument) {
    reversed.push_back(narrow_from_native(*argument));
  }
  std::string error;
  // CLI11 would take the argument after "--json=" as its value.
  for (const native_string& argument : arguments) {
    // What follows "--" is a directory, even one named "--json=".
    if (argument == NS("--")) break;
    for (const char* option : {"--json", "--output"}) {
      // Only the bare "--json=" or "--output=" matches; with a value after the sign the argument
      // goes on to the parser.
      if (argument == widen(option) + NS("=")) {
        parsed.error = native_from_narrow(invalid_value(option, "", "a file name"));
        return parsed;
      }
    }
  }
  try {
    app.parse(reversed);
    // Runs only when the parse succeeded, as a throw skips it and leaves the options at their
    // defaults.
    error = take_values(values, app, parsed.options);
  } catch (const CLI::ExtrasError&) {
    // ExtrasError derives from ParseError, so it has to be caught first, or CLI11's own wording
    // would be used for unknown options too.
    error = unknown_option_text(app);
  } catch (const CLI::ParseError& e) {
    error = e.what();
  }
  parsed.error = native_from_narrow(error);
  return parsed;
}

native_string help_text() {
  // These values are never read: describing the options needs something to bind them to, and
  // nothing is parsed here.
  Typed_values values;
  CLI::App app;
  describe_options(app, values);
  return native_from_narrow(app.help());
}

native_string version_text() {
  return native_from_narrow(std::string(program_name) + " " + TWINSEEK_VERSION +
                            "\nSHA-512: " + platform::sha512_provider_name() +
                            "\nSHA-512 of several files at once: " + platform::sha512_lanes_name() + "\n");
}

native_string help_hint() {
  return native_from_narrow(std::string("Try '") + program_name + " --help' for more information.");
}
