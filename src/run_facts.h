// What a run did, for the JSON report's "run" section: how it read, how many
// files and bytes, the memo records it took and stored, and the time of each
// stage. The counters are kept as the work goes, from any worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

// How the run came to read with one reader or with every worker.
enum class Reader_chosen_by { option, measured, rotational_flag };

struct Reader_facts {
  bool one_reader = false;
  Reader_chosen_by chosen_by = Reader_chosen_by::option;
  // The median of the reads past the cache, on the slowest disk probed;
  // none when no read was timed.
  std::optional<double> scattered_read_ms;
};

struct Stage_seconds {
  double scan = 0;
  double partial = 0;
  double full = 0;
  double findings = 0;
};

struct Run_facts {
  std::string version;
  unsigned workers = 0;
  Reader_facts reader;
  // "write", "read" or "off".
  std::string memo;
  std::uint64_t files_scanned = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t memo_records_read = 0;
  std::uint64_t memo_records_written = 0;
  Stage_seconds stage_seconds;
};

// The counts the digest work adds to as it goes. Thread-safe.
struct Work_counters {
  std::atomic<std::uint64_t> bytes_read{0};
  std::atomic<std::uint64_t> memo_records_read{0};
  std::atomic<std::uint64_t> memo_records_written{0};
};

// The process's counters.
Work_counters& work_counters();
