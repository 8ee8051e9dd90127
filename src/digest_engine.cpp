#include "digest_engine.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "ordered_reads.h"
#include "progress.h"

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
void keep(Pass_digests& results, std::size_t index, const Digest& digest, const std::optional<Digest>& full,
          std::mutex& mutex) {
  results.digests[index] = digest;
  results.has[index] = 1;
  if (!full) return;
  const std::lock_guard<std::mutex> lock(mutex);
  results.full_from_memo.emplace_back(index, *full);
}

// The items of one pass, handed out in order and printed in order.
class Work_list {
 public:
  // With `to_read`, only the memos are taken, and the files whose content
  // must be read go there.
  Work_list(const std::vector<Node*>& files, Digest_kind kind, const Digest_settings& settings, Pass_digests& results,
            std::vector<Content_to_read>* to_read = nullptr)
      : files_(files),
        results_(results),
        to_read_(to_read),
        kind_(kind),
        settings_(settings),
        items_(work_items(files)),
        said_(items_.size()),
        done_(new bool[items_.size()]()) {}

  // Takes items until none is left.
  void work() {
    try {
      Dir_cursor cursor;
      for (;;) {
        const std::size_t index = next_.fetch_add(1);
        if (index >= items_.size()) return;
        cursor.report_to(&failures_, index);
        std::basic_ostringstream<native_char> say;
        std::vector<Content_to_read> to_read;
        for (std::size_t i = items_[index].begin; i < items_[index].end; ++i) {
          Digest digest;
          std::optional<Digest> full;
          if (to_read_ != nullptr) {
            const std::size_t planned = to_read.size();
            if (take_memo_or_plan_read(*files_[i], i, kind_, settings_.memo, cursor, say, digest, full, to_read)) {
              keep(results_, i, digest, full, mutex_);
            }
            if (to_read.size() > planned) continue;
          } else if (compute_file_digest(*files_[i], kind_, settings_.memo, cursor, say, digest,
                                         kind_ == Digest_kind::partial ? &full : nullptr)) {
            keep(results_, i, digest, full, mutex_);
          }
          console_progress().add(1, bytes_to_read(files_[i]->size, kind_));
        }
        finish(index, say.str(), to_read);
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      next_ = items_.size();
      changed_.notify_all();
    }
  }

  // Prints what each item said, in the order of the items, as they finish;
  // gives what stopped a worker, if anything did.
  std::exception_ptr print_in_order() {
    for (std::size_t index = 0; index < items_.size(); ++index) {
      native_string said;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return done_[index] || failure_; });
        if (failure_) break;
        said = std::move(said_[index]);
      }
      const native_string failures = failures_.take_messages_for(index);
      if (!failures.empty() || !said.empty()) err() << failures << said << std::flush;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

 private:
  void finish(std::size_t index, native_string said, const std::vector<Content_to_read>& to_read) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (to_read_ != nullptr) to_read_->insert(to_read_->end(), to_read.begin(), to_read.end());
    said_[index] = std::move(said);
    done_[index] = true;
    changed_.notify_all();
  }

  const std::vector<Node*>& files_;
  Pass_digests& results_;
  std::vector<Content_to_read>* const to_read_;
  const Digest_kind kind_;
  const Digest_settings& settings_;
  const std::vector<Work_item> items_;
  Dir_failures failures_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<native_string> said_;
  std::unique_ptr<bool[]> done_;
  std::exception_ptr failure_;
};

}  // namespace

Pass_digests compute_file_digests(const std::vector<Node*>& files, Digest_kind kind, const char* stage,
                                  const Digest_settings& settings) {
  Pass_digests results(files.size());
  std::uint64_t total_bytes = 0;
  for (const Node* file : files) total_bytes += bytes_to_read(file->size, kind);
  console_progress().start_stage(stage, files.size(), total_bytes);
  std::vector<Content_to_read> to_read;
  {
    Work_list list(files, kind, settings, results, settings.one_reader ? &to_read : nullptr);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < std::max(1u, settings.workers); ++i) workers.emplace_back([&list] { list.work(); });
    const std::exception_ptr failure = list.print_in_order();
    for (std::thread& worker : workers) worker.join();
    if (failure) std::rethrow_exception(failure);
  }
  if (to_read.empty()) return results;
  std::sort(to_read.begin(), to_read.end());
  read_in_disk_order(files, to_read, kind, settings, results);
  return results;
}
