#include "digest_engine.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "descriptor_budget.h"
#include "message_order.h"
#include "ordered_reads.h"
#include "platform/sha512_lanes.h"
#include "progress.h"
#include "worker_runner.h"

namespace {

// A run of files of one directory, consecutive in the order of the pass.
struct Work_item {
  std::size_t begin;
  std::size_t end;
};

// A file of a pass that reads at least this much (four of the one reader's
// reads, 32 of a worker's) holds a lane long enough to matter at the end of
// the pass.
constexpr std::uint64_t long_read = 4 * std::uint64_t{one_reader_read_size};

bool reads_long(const Node& file, Digest_kind kind) { return bytes_to_read(file.size, kind) >= long_read; }

// The order the items are taken in. Those of a file that reads long come
// first, the longest first: a long file reached last would be digested
// alone, on one lane or none, while the other lanes and workers stand idle.
// The others follow in order, one directory after the next for the cursors.
// What they say is printed in the order of the items all the same.
std::vector<std::size_t> taking_order(const std::vector<Work_item>& items, const std::vector<Node*>& files,
                                      Digest_kind kind) {
  std::vector<std::pair<std::uint64_t, std::size_t>> long_items;
  std::vector<std::size_t> order;
  order.reserve(items.size());
  for (std::size_t item = 0; item < items.size(); ++item) {
    const Node& first = *files[items[item].begin];
    if (reads_long(first, kind)) {
      long_items.emplace_back(bytes_to_read(first.size, kind), item);
    } else {
      order.push_back(item);
    }
  }
  std::stable_sort(long_items.begin(), long_items.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> taking;
  taking.reserve(items.size());
  for (const auto& [longest, item] : long_items) taking.push_back(item);
  taking.insert(taking.end(), order.begin(), order.end());
  return taking;
}

// A file that reads long is an item of its own, so that the long files are
// shared out among the workers one by one rather than a directory's at once.
std::vector<Work_item> work_items(const std::vector<Node*>& files, Digest_kind kind) {
  std::vector<Work_item> items;
  for (std::size_t begin = 0; begin < files.size();) {
    std::size_t end = begin + 1;
    if (!reads_long(*files[begin], kind)) {
      while (end < files.size() && files[end]->parent == files[begin]->parent && !reads_long(*files[end], kind)) ++end;
    }
    items.push_back(Work_item{begin, end});
    begin = end;
  }
  return items;
}

// How many files that read long one worker may digest at once, on as many
// lanes as `kernel` has and `lane_files` allow.
std::size_t long_files_per_worker(const std::vector<Node*>& files, Digest_kind kind, unsigned workers,
                                  const platform::Sha512_kernel* kernel, std::size_t lane_files) {
  if (kernel == nullptr) return 1;
  const std::size_t lanes = std::min(kernel->lanes, lane_files);
  std::uint64_t total = 0;
  std::uint64_t longest = 0;
  for (const Node* file : files) {
    if (!reads_long(*file, kind)) continue;
    const std::uint64_t bytes = bytes_to_read(file->size, kind);
    total += bytes;
    longest = std::max(longest, bytes);
  }
  return long_files_share_lanes(total, longest, workers, lanes, kernel->speedup) ? lanes : 1;
}

// The items of one pass, handed out in order and printed in order: the
// worker that finishes the earliest item not yet printed prints it, and every
// finished item after it.
class Work_list {
 public:
  // With `to_read`, only the memos are taken, and the files whose content
  // must be read go there.
  Work_list(const std::vector<Node*>& files, Digest_kind kind, const Digest_settings& settings, Digest_sink& results,
            std::vector<Content_to_read>* to_read = nullptr)
      : files_(files),
        results_(results),
        to_read_(to_read),
        kind_(kind),
        settings_(settings),
        shares_(descriptor_shares(platform::descriptor_limit(), std::max(1u, settings.workers))),
        held_levels_(shares_.held_levels),
        items_(work_items(files, kind)),
        taking_order_(taking_order(items_, files, kind)),
        long_items_(static_cast<std::size_t>(
            std::count_if(items_.begin(), items_.end(),
                          [&](const Work_item& item) { return reads_long(*files[item.begin], kind); }))),
        long_files_(long_files_per_worker(files, kind, std::max(1u, settings.workers), platform::sha512_widest_kernel(),
                                          shares_.lane_files)),
        said_(err(), items_.size(), [this](std::size_t item) { return failures_.take_messages_for(item); }) {}

  // How many workers can have an item to take.
  std::size_t item_count() const { return items_.size(); }

  // Takes items until none is left, or the run stops: digesting several
  // files side by side where the processor and the descriptors allow and
  // there is more than one file to digest.
  void work(Worker& worker) {
    const platform::Sha512_kernel* const kernel = platform::sha512_widest_kernel();
    if (to_read_ == nullptr && kernel != nullptr && shares_.lane_files >= 2 && files_.size() >= 2) {
      work_in_lanes(worker, *kernel, std::min(kernel->lanes, shares_.lane_files), long_files_);
    } else {
      work_one_at_a_time(worker);
    }
  }

 private:
  void work_one_at_a_time(Worker& worker) {
    Dir_cursor cursor(held_levels_);
    for (;;) {
      const std::size_t taken = next_.fetch_add(1);
      if (taken >= items_.size()) return;
      const std::size_t index = taking_order_[taken];
      cursor.report_to(&failures_, index);
      std::basic_ostringstream<native_char> say;
      std::vector<Content_to_read> to_read;
      for (std::size_t i = items_[index].begin; i < items_[index].end; ++i) {
        if (!worker.next_unit()) return;
        File_progress progress(bytes_to_read(files_[i]->size, kind_));
        Digest digest;
        std::optional<Digest> full;
        if (to_read_ != nullptr) {
          const std::size_t planned = to_read.size();
          if (take_memo_or_plan_read(*files_[i], i, kind_, settings_.memo, cursor, say, digest, full, to_read)) {
            keep_digest(results_, i, digest, full);
          }
          // The reader counts it.
          if (to_read.size() > planned) continue;
        } else if (compute_file_digest(*files_[i], kind_, settings_.memo, cursor, progress, say, digest,
                                       kind_ == Digest_kind::partial ? &full : nullptr)) {
          keep_digest(results_, i, digest, full);
        }
        progress.done();
      }
      finish(index, say.str(), to_read);
    }
  }

  // An item taken by a worker that digests side by side: what each of its
  // files said, kept until all of them are done.
  struct Item_in_progress {
    std::size_t index;
    std::size_t files_left;
    std::vector<native_string> said;
  };
  // A lane's file and what it has said so far.
  struct Lane {
    std::unique_ptr<File_in_reading> file;
    bool reads_long = false;
    Item_in_progress* item = nullptr;
    File_progress progress{0};
    native_string said;
  };

  // Takes items as work() does, and digests the files of those it took side
  // by side on `lane_count` lanes of `kernel`, each lane taking the next
  // file as soon as its file is done, but for a file that reads long while
  // `long_files` such files are in reading on the lanes: the next item then
  // waits for a worker that has room. A file's memo is taken, and a file
  // that has no digest said, as it is reached; what the files of an item
  // said is printed, in their order, once all of them are done.
  void work_in_lanes(Worker& worker, const platform::Sha512_kernel& kernel, std::size_t lane_count,
                     std::size_t long_files) {
    Dir_cursor cursor(held_levels_);
    Dir_copies copies;
    Reading_room room;
    platform::Sha512_lanes lanes(kernel);
    std::vector<Lane> slots(lane_count);
    // Each made when its lane first reads: a run whose memos are all fresh
    // reads nothing.
    std::vector<std::unique_ptr<unsigned char[]>> buffers(lane_count);
    // The items taken, in order; the position of the next file to reach.
    std::deque<Item_in_progress> items;
    std::size_t next_file = 0;
    std::size_t end_of_item = 0;
    std::basic_ostringstream<native_char> say;
    bool stopped = false;
    const auto long_in_reading = [&] {
      return static_cast<std::size_t>(
          std::count_if(slots.begin(), slots.end(), [](const Lane& slot) { return slot.file && slot.reads_long; }));
    };

    const auto file_done = [&](Item_in_progress& item, std::size_t file, native_string said) {
      item.said[file - items_[item.index].begin] = std::move(said);
      if (--item.files_left > 0) return;
      native_string all;
      for (const native_string& of_file : item.said) all += of_file;
      said_.done(item.index, std::move(all));
      while (!items.empty() && items.front().files_left == 0) items.pop_front();
    };
    // Reads the lane's next range and hands it over; a read that went wrong
    // settles the file and frees the lane.
    const auto read_next = [&](std::size_t lane) {
      Lane& slot = slots[lane];
      File_in_reading& file = *slot.file;
      const std::uint64_t size = file.node->size;
      const Digest_range range = digest_range(size, kind_, file.next_range++);
      say.str(native_string());
      const Digest_outcome outcome = file.content.read(range, buffers[lane].get(), say);
      if (outcome == Digest_outcome::computed) {
        slot.progress.read(range.count);
        lanes.add(lane, buffers[lane].get(), range.count, file.next_range == digest_range_count(size, kind_));
        return;
      }
      lanes.drop(lane);
      settle_reading(file, outcome, say);
      slot.said += say.str();
      end_lane(slot, room, file_done);
    };
    // Gives an idle lane the next file that must be read; false when no file
    // is left, or the run stops.
    const auto fill = [&](std::size_t lane) {
      while (slots[lane].file == nullptr) {
        while (next_file == end_of_item) {
          std::size_t taken = next_.load();
          do {
            if (taken >= items_.size()) return false;
            // The long items come first in the taking order.
            if (taken < long_items_ && long_in_reading() >= long_files) return false;
          } while (!next_.compare_exchange_weak(taken, taken + 1));
          const std::size_t index = taking_order_[taken];
          items.push_back(Item_in_progress{index, items_[index].end - items_[index].begin, {}});
          items.back().said.resize(items.back().files_left);
          cursor.report_to(&failures_, index);
          next_file = items_[index].begin;
          end_of_item = items_[index].end;
        }
        if (!worker.next_unit()) {
          stopped = true;
          return false;
        }
        const std::size_t i = next_file++;
        Lane& slot = slots[lane];
        slot.item = &items.back();
        slot.progress = File_progress(bytes_to_read(files_[i]->size, kind_));
        say.str(native_string());
        Digest digest;
        std::optional<Digest> full;
        const Reached reached = reach_for_reading(*files_[i], i, kind_, settings_.memo, cursor, copies, slot.progress,
                                                  say, digest, full, room, slot.file);
        slot.said = say.str();
        if (reached == Reached::to_read) {
          slot.reads_long = reads_long(*files_[i], kind_);
          if (!buffers[lane]) buffers[lane].reset(new unsigned char[digest_buffer_size(kind_)]);
          lanes.start(lane);
          read_next(lane);
          continue;
        }
        if (reached == Reached::digested) keep_digest(results_, i, digest, full);
        slot.progress.done();
        file_done(*slot.item, i, std::move(slot.said));
      }
      return true;
    };

    // Compresses until a lane is due, then reads on or finishes each lane
    // that is; false when none was.
    const auto step = [&] {
      lanes.run();
      bool due = false;
      for (std::size_t lane = 0; lane < lane_count; ++lane) {
        Lane& slot = slots[lane];
        if (slot.file == nullptr) continue;
        if (lanes.wants_bytes(lane)) {
          due = true;
          read_next(lane);
        } else if (lanes.finished(lane)) {
          due = true;
          say.str(native_string());
          Digest result;
          const Digest_outcome outcome =
              slot.file->content.finish(Digest{lanes.take_digest(lane)}, settings_.memo, result, say);
          if (outcome == Digest_outcome::computed) keep_digest(results_, slot.file->index, result);
          settle_reading(*slot.file, outcome, say);
          slot.said += say.str();
          end_lane(slot, room, file_done);
        }
      }
      return due;
    };
    const auto busy = [&] {
      return std::any_of(slots.begin(), slots.end(), [](const Lane& slot) { return slot.file != nullptr; });
    };

    for (;;) {
      try {
        for (std::size_t lane = 0; lane < lane_count; ++lane) {
          if (slots[lane].file == nullptr && !fill(lane) && stopped) return;
        }
      } catch (...) {
        // The work of the file turned to failed: the files before it are
        // finished first, so that the items before its own are said, as one
        // worker going through the files in order would have said them.
        while (busy() && step()) {
        }
        throw;
      }
      if (!busy()) return;
      step();
    }
  }

  // The lane's file is done with: closed into `room`, counted, and what it
  // said kept.
  template <typename File_done>
  static void end_lane(Lane& slot, Reading_room& room, const File_done& file_done) {
    const std::size_t index = slot.file->index;
    room.give(std::move(slot.file));
    slot.progress.done();
    file_done(*slot.item, index, std::move(slot.said));
  }

  // Keeps what item `index` planned, then prints what is due: what the
  // items said, each with the failures of the directories it was the
  // earliest to need.
  void finish(std::size_t index, native_string said, const std::vector<Content_to_read>& to_read) {
    if (to_read_ != nullptr) {
      const std::lock_guard<std::mutex> lock(mutex_);
      to_read_->insert(to_read_->end(), to_read.begin(), to_read.end());
    }
    said_.done(index, std::move(said));
  }

  const std::vector<Node*>& files_;
  Digest_sink& results_;
  std::vector<Content_to_read>* const to_read_;
  const Digest_kind kind_;
  const Digest_settings& settings_;
  const Descriptor_shares shares_;
  const std::size_t held_levels_;
  const std::vector<Work_item> items_;
  const std::vector<std::size_t> taking_order_;
  // The items of a file that reads long: the first in the taking order.
  const std::size_t long_items_;
  // How many of those files a worker digests at once.
  const std::size_t long_files_;
  Dir_failures failures_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  Streamed_order said_;
};

}  // namespace

void compute_file_digests(const std::vector<Node*>& files, Digest_kind kind, const char* stage,
                          const Digest_settings& settings, Digest_sink& results) {
  std::uint64_t total_bytes = 0;
  for (const Node* file : files) total_bytes += bytes_to_read(file->size, kind);
  console_progress().start_stage(stage, files.size(), total_bytes);
  std::vector<Content_to_read> to_read;
  {
    Work_list list(files, kind, settings, results, settings.one_reader ? &to_read : nullptr);
    // Each worker opens, reads and closes the files it takes; a thread
    // started for no item would only cost its start.
    const auto workers = static_cast<unsigned>(std::min<std::size_t>(settings.workers, list.item_count()));
    if (workers == 0) return;
    run_workers(
        workers, [&list](Worker& worker) { list.work(worker); }, {}, Descriptor_tables::one_per_helper);
  }
  if (to_read.empty()) return;
  std::sort(to_read.begin(), to_read.end());
  read_in_disk_order(files, to_read, kind, settings, results);
}

bool long_files_share_lanes(std::uint64_t total, std::uint64_t longest, unsigned workers, std::size_t lanes,
                            double speedup) {
  // The time of the pass's long files, in the time one lane of the provider
  // takes a byte: the workers' share of them all, or the longest, whichever
  // ends later.
  const double bytes = static_cast<double>(total);
  const double one_to_a_worker = std::max(bytes / workers, static_cast<double>(longest));
  const double sharing =
      std::max(bytes / (workers * speedup), static_cast<double>(longest) * static_cast<double>(lanes) / speedup);
  return sharing < one_to_a_worker;
}
