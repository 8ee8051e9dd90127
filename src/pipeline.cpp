#include "pipeline.h"

#include <streambuf>

#include "diagnostics.h"
#include "findings.h"
#include "json_report.h"
#include "node.h"
#include "options.h"
#include "passes.h"
#include "progress.h"
#include "report.h"

native_string get_current_dir() { return platform::current_dir(); }

bool set_current_dir(const native_string& path) {
  // Entered by path every time, even when it was the last directory entered:
  // a directory renamed or replaced meanwhile must not stand in for the one
  // the path names now.
  platform::os_error error = 0;
  if (platform::change_dir(path, error)) return true;
  err() << "cannot change directory to [" << path << "]" << std::endl;
  err() << platform::error_text(error) << std::endl;
  return false;
}

native_string join_strings(const Name_set& strings, const native_string& separator) {
  native_string joined;
  for (const native_string& element : strings) {
    joined += element;
    joined += separator;
  }
  return joined;
}

namespace {

// Writes the report, saying on standard error what kept it from the disk.
bool save_report(const Results& results, const native_string& name) {
  platform::Output_file file;
  bool written = file.create(name);
  if (written) {
    Report_sink sink(file);
    native_ostream stream(&sink);
    write_report(stream, results);
    stream.flush();
    written = !sink.failed() && file.close();
  }
  if (!written) {
    err() << "cannot write report file [" << name << "]: " << platform::error_text(file.last_error()) << std::endl;
  }
  return written;
}

bool save_json_report(const Results& results, const native_string& name) {
  std::string text;
  write_json_report(text, results);
  platform::Output_file file;
  const bool written = file.create(name) && file.write(text.data(), text.size()) && file.close();
  if (!written) {
    err() << "cannot write JSON report file [" << name << "]: " << platform::error_text(file.last_error()) << std::endl;
  }
  return written;
}

}  // namespace

int run_pipeline(Name_set starting_dirs, const Options& options) {
  const native_string starting_working_dir = get_current_dir();
  Node* const root = new Node(nullptr, native_string(1, path_separator), native_string(), true);

  out() << "starting with these directories:" << std::endl;
  out() << join_strings(starting_dirs, NS("\n"));
  out() << "(Stage 1/3) Scanning file tree" << std::endl;
  console_progress().start_stage("scan");
  for (const native_string& dir : starting_dirs) {
    Node* const start = new Node(root, dir, native_string(), true);
    start->scan();
    root->children.insert(start);
  }
  mark_unique_sizes(*root);
  out() << "(Stage 2/3) Computing partial filehashes" << std::endl;
  console_progress().start_stage("partial digests");
  mark_unique_partial_hashes(*root);
  out() << "(Stage 3/3) Computing full filehashes" << std::endl;
  console_progress().start_stage("full digests");
  mark_unique_full_hashes(*root);
  console_progress().finish();

  prune_equal_dirs(*root);
  Results results;
  find_common_files(*root, results);
  add_equal_groups_to_Results(find_equal_Node_groups(*root), results);

  set_current_dir(starting_working_dir);
  if (!save_report(results, options.report_name)) return exit_failure;
  if (options.json_name) {
    if (!save_json_report(results, *options.json_name)) return exit_failure;
    out() << "JSON findings saved into " << *options.json_name << " file" << std::endl;
  }
  out() << "Results saved into " << options.report_name << " file" << std::endl;
  return exit_success;
}
