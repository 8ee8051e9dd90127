#include "pipeline.h"

#include <streambuf>

#include "diagnostics.h"
#include "findings.h"
#include "node.h"
#include "passes.h"
#include "report.h"
#include "starting_dirs.h"

namespace {

// Writes the report to a new file that takes the old one's place only when
// complete, saying on standard error what kept it from the disk.
bool save_report(const Results& results) {
  const native_string name = widen(report_file_name);
  platform::Replacing_file file;
  bool written = file.create(name);
  if (written) {
    Report_sink sink(file);
    native_ostream stream(&sink);
    write_report(stream, results);
    stream.flush();
    written = !sink.failed() && file.commit();
  }
  if (!written) {
    err() << "cannot write report file [" << name << "]: " << platform::error_text(file.last_error()) << std::endl;
  }
  return written;
}

}  // namespace

int run_pipeline(const std::vector<native_string>& arguments) {
  Node* const root = new Node(nullptr, native_string(1, path_separator), native_string(), true);

  const Name_set starting_dirs = fold_same_directories(arguments, err());
  out() << "starting with these directories:" << std::endl;
  out() << join_shown_names(starting_dirs, NS("\n"));
  out() << "(Stage 1/3) Scanning file tree" << std::endl;
  scan_starting_dirs(*root, starting_dirs, err());
  mark_unique_sizes(*root);
  out() << "(Stage 2/3) Computing partial filehashes" << std::endl;
  mark_unique_partial_hashes(*root);
  out() << "(Stage 3/3) Computing full filehashes" << std::endl;
  mark_unique_full_hashes(*root);

  prune_equal_dirs(*root);
  Results results;
  find_common_files(*root, results);
  add_equal_groups_to_Results(find_equal_Node_groups(*root), results);

  if (!save_report(results)) return exit_failure;
  out() << "Results saved into " << report_file_name << " file" << std::endl;
  return exit_success;
}
