#include "digest_engine.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "descriptor_budget.h"
#include "message_order.h"
#include "ordered_reads.h"
#include "progress.h"
#include "worker_runner.h"

namespace {

// A run of files of one directory, consecutive in the order of the pass.
struct Work_item {
  std::size_t begin;
  std::size_t end;
};

std::vector<Work_item> work_items(const std::vector<Node*>& files) {
  std::vector<Work_item> items;
  for (std::size_t begin = 0; begin < files.size();) {
    std::size_t end = begin + 1;
    while (end < files.size() && files[end]->parent == files[begin]->parent) ++end;
    items.push_back(Work_item{begin, end});
    begin = end;
  }
  return items;
}

// Keeps file `index`'s digest, and the full one a fresh memo held beside it.
void keep(Digest_sink& sink, std::size_t index, const Digest& digest, const std::optional<Digest>& full,
          std::mutex& mutex) {
  sink.keep(index, digest);
  if (!full) return;
  const std::lock_guard<std::mutex> lock(mutex);
  sink.keep_full_from_memo(index, *full);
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
        held_levels_(descriptor_shares(platform::descriptor_limit(), std::max(1u, settings.workers)).held_levels),
        items_(work_items(files)),
        said_(err(), [this](std::size_t item) { return failures_.take_messages_for(item); }) {}

  // Takes items until none is left, or the run stops.
  void work(Worker& worker) {
    Dir_cursor cursor(held_levels_);
    for (;;) {
      const std::size_t index = next_.fetch_add(1);
      if (index >= items_.size()) return;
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
            keep(results_, i, digest, full, mutex_);
          }
          // The reader counts it.
          if (to_read.size() > planned) continue;
        } else if (compute_file_digest(*files_[i], kind_, settings_.memo, cursor, progress, say, digest,
                                       kind_ == Digest_kind::partial ? &full : nullptr)) {
          keep(results_, i, digest, full, mutex_);
        }
        progress.done();
      }
      finish(index, say.str(), to_read);
    }
  }

 private:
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
  const std::size_t held_levels_;
  const std::vector<Work_item> items_;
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
    run_workers(settings.workers, [&list](Worker& worker) { list.work(worker); });
  }
  if (to_read.empty()) return;
  std::sort(to_read.begin(), to_read.end());
  read_in_disk_order(files, to_read, kind, settings, results);
}
