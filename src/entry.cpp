/*
 * Takes the program from its arguments to an exit status, settling everything that can end it
 * early before the pipeline starts. Options are parsed first, then the console is moved off
 * standard output if a report goes there, and only then is anything printed to it. Help, version
 * and a call without directories end in success; bad options and clashing report names end in a
 * usage error. What run_pipeline() throws as a standard exception becomes a message and a failure
 * status.
 */
#include "entry.h"

#include <locale>
#include <new>
#include <stdexcept>

#include "diagnostics.h"
#include "exit_status.h"
#include "name_set.h"
#include "options.h"
#include "pipeline.h"
#include "progress.h"

namespace {

constexpr const char* contact_address = "twinseek-dev@example.org";

#ifdef _WIN32
constexpr const char* usage_example = "C:\\ D:\\ E:\\";
#else
constexpr const char* usage_example = "/ /mnt/data/";
#endif

void install_user_locale() {
  try {
    // An empty name asks for the locale of the user's environment.
    std::locale::global(std::locale(""));
  } catch (const std::runtime_error&) {
    // The environment names a locale the system does not have: keep "C".
  }
}

}  // namespace

std::vector<native_string> starting_dirs_from_arguments(const std::vector<native_string>& arguments,
                                                        const native_string& working_dir) {
  std::vector<native_string> dirs;
  Name_set spelt;
  for (native_string dir : arguments) {
    if (dir.empty()) {
      err() << "skipping an empty directory argument" << std::endl;
      continue;
    }
    if (!platform::is_absolute_path(dir)) {
      native_string base = working_dir;
      // The test avoids a doubled separator when the working directory is a root: "/" and "photos"
      // give "/photos", "/home/u" and "photos" give "/home/u/photos".
      if (base.empty() || base.back() != path_separator) base += path_separator;
      dir.insert(0, base);
    }
    if (dir.back() != path_separator) dir += path_separator;
    // Compared after the separator is added, so "photos" and "photos/" count as one and the first
    // keeps its position.
    if (spelt.insert(dir).second) dirs.push_back(std::move(dir));
  }
  return dirs;
}

int twinseek_main(const std::vector<native_string>& arguments) {
  platform::prepare_process();
  install_user_locale();
  const Parsed_options parsed = parse_options(arguments);
  if (!parsed.error.empty()) {
    err() << program_name << ": " << parsed.error << std::endl;
    err() << help_hint() << std::endl;
    return exit_usage;
  }
  const Options& options = parsed.options;
  // Must come before the first use of out(), or the banner would mix with the report on standard
  // output.
  if (writes_standard_output(options.report_name) ||
      (options.json_name && writes_standard_output(*options.json_name))) {
    send_console_to_standard_error();
  }
  if (options.json_name) {
    platform::os_error error = 0;
    if (same_report_file(options.report_name, *options.json_name, platform::current_dir(error))) {
      err() << program_name << ": -o and --json name the same file: " << shown_name(*options.json_name) << std::endl;
      err() << help_hint() << std::endl;
      return exit_usage;
    }
  }
  // Tested after the report names, so a clash between them is a usage error even when help is
  // asked for.
  if (options.help || options.version) {
    out() << (options.help ? help_text() : version_text()) << std::flush;
    return exit_success;
  }
  out() << "Twinseek" << std::endl;
  out() << "-- <" << contact_address << "> (" << __DATE__ << ")" << std::endl;
  if (options.directories.empty()) {
    out() << "Usage: " << program_name << " <directory1> <directory2> ... " << std::endl;
    out() << "For example: " << program_name << " " << usage_example << std::endl;
    return exit_success;
  }
  // Relative arguments and the report are taken against the working
  // directory; a run that cannot tell it would take them against another.
  platform::os_error error = 0;
  const native_string working_dir = platform::current_dir(error);
  if (working_dir.empty()) {
    err() << "cannot tell the working directory: " << platform::error_text(error) << std::endl;
    return exit_failure;
  }
  const std::vector<native_string> starting_dirs = starting_dirs_from_arguments(options.directories, working_dir);
  const Terminal_progress progress;
  try {
    return run_pipeline(starting_dirs, options);
  } catch (const std::bad_alloc& e) {
    err() << "bad_alloc caught: " << e.what() << " (out of memory)" << std::endl;
  } catch (const std::exception& e) {
    err() << "exception: " << e.what() << std::endl;
  }
  return exit_failure;
}
