#include "reader_choice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "platform/platform.h"
#include "worker_runner.h"

namespace {

constexpr std::size_t reads_per_disk = 16;
constexpr std::chrono::milliseconds time_per_disk{200};
constexpr double seek_seconds = 0.003;
constexpr std::uint64_t read_size = 4096;

// Opens directory `dir` as the scan recorded it, from its starting directory
// down, each directory relative to the one above and checked against the
// scan's identity; false when the way is not as it was.
bool open_as_scanned(const Node& dir, platform::Dir& opened) {
  std::vector<const Node*> way;
  for (const Node* node = &dir;; node = node->parent) {
    way.push_back(node);
    if (node->is_starting_dir || node->parent == nullptr) break;
  }
  platform::os_error error = 0;
  auto current = std::make_unique<platform::Dir>();
  const Node& start = *way.back();
  if (platform::open_named_dir(start.dir_name(), *current, error) != platform::Open_outcome::opened ||
      current->identity() != start.identity()) {
    return false;
  }
  for (auto level = way.rbegin() + 1; level != way.rend(); ++level) {
    auto next = std::make_unique<platform::Dir>();
    if (platform::open_dir_at(*current, (*level)->dir_entry_name(), (*level)->identity(), *next, error) !=
        platform::Open_outcome::opened) {
      return false;
    }
    current = std::move(next);
  }
  return platform::duplicate_dir(*current, opened);
}

// A place in `file` for the `n`th read: files are taken evenly over the
// list, places evenly over each file, on 4 KiB boundaries.
std::uint64_t place_in(const Node& file, std::size_t n) {
  if (file.size <= read_size) return 0;
  const std::uint64_t blocks = file.size / read_size;
  return (blocks * (2 * n + 1) / (2 * reads_per_disk)) * read_size;
}

// The disk of each file in turn, asked of its directory only when it is not
// the last file's: files come directory by directory.
class Disk_of {
 public:
  std::uint64_t operator()(const Node& file) {
    if (file.parent != last_dir_) {
      last_dir_ = file.parent;
      last_device_ = file.identity().device;
    }
    return last_device_;
  }

 private:
  const Node* last_dir_ = nullptr;
  std::uint64_t last_device_ = 0;
};

// Up to 16 files of `files` on disk `device`, taken evenly over them.
std::vector<const Node*> files_to_probe(const std::vector<Node*>& files, std::uint64_t device, std::size_t on_disk) {
  std::vector<const Node*> chosen;
  // Files all on the one disk are taken by their place, none reached.
  if (on_disk == files.size()) {
    for (std::size_t next = 0; next < reads_per_disk; ++next) {
      const std::size_t rank = next * on_disk / reads_per_disk;
      if (chosen.empty() || chosen.back() != files[rank]) chosen.push_back(files[rank]);
    }
    return chosen;
  }
  std::size_t rank = 0;
  std::size_t next = 0;
  Disk_of disk_of;
  for (const Node* file : files) {
    if (disk_of(*file) != device) continue;
    if (next < reads_per_disk && rank == next * on_disk / reads_per_disk) {
      chosen.push_back(file);
      while (next < reads_per_disk && next * on_disk / reads_per_disk <= rank) ++next;
    }
    ++rank;
  }
  return chosen;
}

// The reads go side by side, one file a worker, for a few of them cost more
// in the opens of the way down than in the read. Side by side, a disk that
// seeks keeps each read waiting for the others' seeks too: their median only
// grows, and the choice stays.
Disk_probe probe_disk(const std::vector<const Node*>& files, unsigned workers) {
  struct Read {
    std::optional<double> seconds;
    bool refused = false;
    bool says_rotational = false;
  };
  std::vector<Read> reads(files.size());
  const auto deadline = std::chrono::steady_clock::now() + time_per_disk;
  // Once a read past the cache is refused, the disk's word decides, and the
  // reads not yet made are left out.
  std::atomic<bool> refused{false};
  for_each_part(workers, files.size(), [&](std::size_t n) {
    if (refused.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() >= deadline) return;
    const Node& file = *files[n];
    platform::Dir dir;
    if (!open_as_scanned(*file.parent, dir)) return;
    platform::Input_file input;
    if (input.open_at(dir, native_string(file.file_name()), file.identity()) != platform::Open_outcome::opened) {
      return;
    }
    Read& read = reads[n];
    read.seconds = platform::time_uncached_read(input, place_in(file, n));
    if (!read.seconds) {
      refused.store(true, std::memory_order_relaxed);
      read.refused = true;
      read.says_rotational = platform::on_rotational_disk(dir);
    }
  });
  Disk_probe probe;
  for (const Read& read : reads) {
    if (read.refused) {
      probe.uncached_refused = true;
      probe.says_rotational = read.says_rotational;
      probe.read_seconds.clear();
      return probe;
    }
    if (read.seconds) probe.read_seconds.push_back(*read.seconds);
  }
  return probe;
}

}  // namespace

std::optional<double> median_read_ms(const Disk_probe& probe) {
  if (probe.read_seconds.empty()) return std::nullopt;
  std::vector<double> seconds = probe.read_seconds;
  std::sort(seconds.begin(), seconds.end());
  const std::size_t half = seconds.size() / 2;
  const double median = seconds.size() % 2 == 1 ? seconds[half] : (seconds[half - 1] + seconds[half]) / 2;
  return median * 1000;
}

bool disk_seeks(const Disk_probe& probe) {
  if (probe.uncached_refused) return probe.says_rotational;
  const std::optional<double> median = median_read_ms(probe);
  return median && *median >= seek_seconds * 1000;
}

Reader_facts choose_reader(const std::vector<Node*>& files, unsigned workers) {
  // Counted part by part on the workers, a run of one disk's files at a
  // time.
  std::vector<std::map<std::uint64_t, std::size_t>> on_disk_in(range_count(files.size(), records_a_part));
  for_each_range(workers, files.size(), records_a_part, [&](std::size_t part, std::size_t begin, std::size_t end) {
    auto& on_disk = on_disk_in[part];
    Disk_of disk_of;
    std::uint64_t run_disk = 0;
    std::size_t run = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t disk = disk_of(*files[i]);
      if (run != 0 && disk != run_disk) on_disk[run_disk] += std::exchange(run, 0);
      run_disk = disk;
      ++run;
    }
    if (run != 0) on_disk[run_disk] += run;
  });
  std::map<std::uint64_t, std::size_t> files_on_disk;
  for (const auto& on_disk : on_disk_in) {
    for (const auto& [disk, count] : on_disk) files_on_disk[disk] += count;
  }
  Reader_facts facts;
  facts.chosen_by = Reader_chosen_by::measured;
  for (const auto& [device, count] : files_on_disk) {
    const Disk_probe probe = probe_disk(files_to_probe(files, device, count), workers);
    if (probe.uncached_refused) facts.chosen_by = Reader_chosen_by::rotational_flag;
    if (const std::optional<double> median = median_read_ms(probe)) {
      facts.scattered_read_ms = std::max(facts.scattered_read_ms.value_or(0), *median);
    }
    // One disk that seeks is read by one reader: the others wait the less.
    if (disk_seeks(probe)) {
      facts.one_reader = true;
      break;
    }
  }
  return facts;
}
