#include "pipeline.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "descriptor_budget.h"
#include "diagnostics.h"
#include "findings.h"
#include "json_report.h"
#include "memo_clearing.h"
#include "options.h"
#include "progress.h"
#include "reader_choice.h"
#include "report.h"
#include "run_facts.h"
#include "searches.h"
#include "stages.h"
#include "starting_dirs.h"
#include "worker_runner.h"

namespace {

// The workers the descriptors this process may hold leave room for, their
// cursors at full depth: each holds a cursor's directories and a file open,
// and the one reader, the reports and the standard streams hold some hundreds
// more. Below that, one worker's cursor and the reader take what there is.
unsigned workers_the_descriptors_allow() {
  constexpr std::uint64_t kept_aside = 512;
  constexpr std::uint64_t per_worker = full_held_levels + 2;
  const std::uint64_t limit = platform::descriptor_limit();
  if (limit < kept_aside + per_worker) return 1;
  return static_cast<unsigned>(std::min<std::uint64_t>((limit - kept_aside) / per_worker, max_threads));
}

// Whether the process may hold the descriptors a run needs at the least;
// says so when it may not.
bool descriptors_suffice() {
  const std::uint64_t limit = platform::descriptor_limit();
  const std::uint64_t least = least_descriptors();
  if (limit >= least) return true;
  err() << "the limit of open files (" << limit << ") is below the " << least << " this run needs at the least"
        << std::endl;
  return false;
}

// The workers (of the scan and of the digests) and the memo's use the
// options ask for. More workers than the open descriptors allow would leave
// directories out; they are cut down to what fits, and that is said.
Digest_settings digest_settings(const Options& options) {
  Digest_settings settings;
  settings.workers = options.threads != 0 ? options.threads : platform::processor_count();
  if (const unsigned allowed = workers_the_descriptors_allow(); settings.workers > allowed) {
    err() << settings.workers << " workers would need more open files than this process may hold; using " << allowed
          << std::endl;
    settings.workers = allowed;
  }
  settings.memo.read = options.memo != Memo_mode::off;
  settings.memo.write = options.memo == Memo_mode::write;
#ifndef _WIN32
  // Every stream costs a Windows file nothing like the block an attribute
  // takes on POSIX file systems: the option has no effect there.
  settings.memo.min_size = options.memo_min_size;
#endif
  return settings;
}

// Made before the scan, so that a place that takes no file fails the run at
// once rather than after hours of reading.
bool create_report_file(platform::Report_file& file, const native_string& name, const char* what) {
  if (name == standard_output_name ? file.create_on_standard_output() : file.create(name)) return true;
  err() << "cannot write " << what << " [" << shown_name(name) << "]: " << platform::error_text(file.last_error())
        << std::endl;
  return false;
}

// The end of the console's line that says where a report went.
native_string where_saved(const native_string& name) {
  if (name == standard_output_name) return NS("written to standard output");
  return NS("saved into ") + shown_name(name) + NS(" file");
}

// Puts the file in its place once `written` says its content reached it,
// saying on standard error what kept it from the disk.
bool finish_report_file(platform::Report_file& file, const native_string& name, const char* what, bool written) {
  if (written && file.commit()) return true;
  err() << "cannot write " << what << " [" << shown_name(name) << "]: " << platform::error_text(file.last_error())
        << std::endl;
  return false;
}

// Writes the text report through its stream buffer, in the bytes it reaches
// the disk in; false when a write failed.
bool write_text_report(platform::Report_file& file, const Results& results, bool with_covered, unsigned workers) {
  Report_sink sink(file);
  native_ostream stream(&sink);
  write_report(stream, results, with_covered, workers);
  stream.flush();
  return !sink.failed();
}

// The JSON report written in blocks as it is made; after a failed write
// nothing more is tried, and the file keeps its error.
bool write_json_file(platform::Report_file& file, const Findings& findings, const Run_facts& run) {
  constexpr std::size_t write_at = 64 * 1024;
  std::string pending;
  bool written = true;
  const auto write_pending = [&] {
    written = written && file.write(pending.data(), pending.size());
    pending.clear();
  };
  write_json_report(findings, run, [&](std::string_view piece) {
    pending += piece;
    if (pending.size() >= write_at) write_pending();
  });
  write_pending();
  return written;
}

// The first stage: the starting directories, each once, listed and scanned
// into `index`.
bool scan_arguments(Index& index, const std::vector<native_string>& arguments, unsigned workers,
                    const Own_files& own_files = {}) {
  const Name_set starting_dirs = fold_same_directories(arguments, err());
  out() << "starting with these directories:" << std::endl;
  write_shown_lines(out(), starting_dirs);
  out() << "(Stage 1/3) Scanning file tree" << std::endl;
  console_progress().start_listing("scan");
  return scan_starting_dirs(index, starting_dirs, err(), workers, own_files);
}

// Removes the memo from every file of the trees; no report is made.
int clear_memos_of(const std::vector<native_string>& arguments, unsigned workers) {
  Index index;
  const bool all_scanned = scan_arguments(index, arguments, workers);
  console_progress().finish();
  const Memo_clearing cleared = clear_memos(index.root());
  out() << "Removed " << cleared.records << " memo records from " << cleared.files << " files" << std::endl;
  return all_scanned ? exit_success : exit_starting_dir_unscanned;
}

// Keeps what `held` points to until the process ends, when its memory goes
// back to the system at once: a run's records and findings are let go so,
// since freeing a tree of a million records piece by piece takes longer than
// all the rest of the run's end.
template <typename T>
T& kept_to_the_end(std::shared_ptr<T> held) {
  static auto* const kept = new std::vector<std::shared_ptr<const void>>();
  kept->push_back(held);
  return *held;
}

// The seconds since it was made or last asked.
class Stage_clock {
 public:
  double lap() {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    return seconds;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// What the run did, for the JSON report, with `run`'s reader and stage times.
Run_facts run_facts(Run_facts run, const Index& index, const Digest_settings& settings, const Options& options) {
  run.version = TWINSEEK_VERSION;
  run.workers = settings.workers;
  run.memo = options.memo == Memo_mode::write ? "write" : options.memo == Memo_mode::read ? "read" : "off";
  run.files_scanned = static_cast<std::uint64_t>(
      std::count_if(index.records().begin(), index.records().end(), [](const Node* node) { return !node->is_dir; }));
  const Work_counters& counters = work_counters();
  run.bytes_read = counters.bytes_read.load();
  run.memo_records_read = counters.memo_records_read.load();
  run.memo_records_written = counters.memo_records_written.load();
  return run;
}

}  // namespace

int run_pipeline(const std::vector<native_string>& arguments, const Options& options) {
  if (!descriptors_suffice()) return exit_failure;
  forget_thread_shortfall();
  Digest_settings settings = digest_settings(options);
  if (options.memo == Memo_mode::clear) return clear_memos_of(arguments, settings.workers);
  platform::Report_file report;
  if (!create_report_file(report, options.report_name, "report file")) return exit_failure;
  platform::Report_file json;
  if (options.json_name && !create_report_file(json, *options.json_name, "JSON report file")) return exit_failure;

  Index& index = kept_to_the_end(std::make_shared<Index>());
  // The reports being written are no part of the trees, should they lie in
  // one.
  Own_files own_files;
  for (const platform::Report_file* file : {&report, &json}) {
    platform::Identity identity;
    if (file->identity(identity)) own_files.push_back(identity);
  }
  Run_facts run;
  Stage_clock clock;
  const bool all_scanned = scan_arguments(index, arguments, settings.workers, own_files);
  run.stage_seconds.scan = clock.lap();
  settings.one_reader = options.reader == Reader_mode::one;
  if (options.reader == Reader_mode::automatic) run.reader.chosen_by = Reader_chosen_by::measured;
  const auto choose = [&run, &settings](const std::vector<Node*>& files) {
    run.reader = choose_reader(files, settings.workers);
    return run.reader.one_reader;
  };
  out() << "(Stage 2/3) Computing partial filehashes" << std::endl;
  Partial_stage partial = run_partial_stage(
      index, settings, options.reader == Reader_mode::automatic ? Reader_choice(choose) : Reader_choice());
  run.stage_seconds.partial = clock.lap();
  settings.one_reader = partial.one_reader;
  run.reader.one_reader = partial.one_reader;
  out() << "(Stage 3/3) Computing full filehashes" << std::endl;
  // The digest tables are let go once the findings are made: the reports
  // need only the findings, and are written in the room the tables held.
  const auto find = [&] {
    const Full_stage full = run_full_stage(index, settings, std::move(partial));
    run.stage_seconds.full = clock.lap();
    console_progress().finish();
    // The JSON report always lists the covered directories; the text report
    // only when asked.
    return search_findings(
        index, full,
        Search_settings{options.hard_links, options.covered || options.json_name.has_value(), settings.workers});
  };
  const Findings& findings = kept_to_the_end(std::make_shared<const Findings>(find()));
  run.stage_seconds.findings = clock.lap();

  if (!finish_report_file(report, options.report_name, "report file",
                          write_text_report(report, findings.results, options.covered, settings.workers))) {
    return exit_failure;
  }
  if (options.json_name) {
    if (!finish_report_file(json, *options.json_name, "JSON report file",
                            write_json_file(json, findings, run_facts(run, index, settings, options)))) {
      return exit_failure;
    }
    out() << "JSON findings " << where_saved(*options.json_name) << std::endl;
  }
  out() << "Results " << where_saved(options.report_name) << std::endl;
  return all_scanned ? exit_success : exit_starting_dir_unscanned;
}
