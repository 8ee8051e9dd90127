#include "digest_engine.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "progress.h"

namespace {

Digest_memo& memo_of(Node& file, Digest_kind kind) {
  return kind == Digest_kind::full ? file.memoized_full_hash : file.memoized_partial_hash;
}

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

// A file whose content must be read, by where it lies on its disk: first
// those whose place the system tells, by place, then the others by inode
// number (or file ID), which on most file systems grows with the place.
struct Content_to_read {
  std::uint64_t place;
  std::uint64_t place_unknown : 1;
  // The file's place in the pass.
  std::uint64_t index : 63;
  bool operator<(const Content_to_read& other) const {
    if (place_unknown != other.place_unknown) return place_unknown < other.place_unknown;
    if (place != other.place) return place < other.place;
    return index < other.index;
  }
};

// Takes the digest of `file` from its memo when fresh; otherwise adds the
// file to `to_read` and computes nothing.
void take_memo_or_plan_read(Node& file, std::size_t index, Digest_kind kind, const Memo_use& memo, Dir_cursor& cursor,
                            native_ostream& say, std::vector<Content_to_read>& to_read);

// The items of one pass, handed out in order and printed in order.
class Work_list {
 public:
  // With `to_read`, only the memos are taken, and the files whose content
  // must be read go there.
  Work_list(const std::vector<Node*>& files, Digest_kind kind, const Digest_settings& settings,
            std::vector<Content_to_read>* to_read = nullptr)
      : files_(files),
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
          if (to_read_ != nullptr) {
            const std::size_t planned = to_read.size();
            take_memo_or_plan_read(*files_[i], i, kind_, settings_.memo, cursor, say, to_read);
            if (to_read.size() > planned) continue;
          } else {
            compute_file_digest(*files_[i], kind_, settings_.memo, cursor, say);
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

// The content reads of a pass with one reader: the reader opens the files in
// the order given and reads them into buffers of a fixed pool, a few files at
// a time, each for a long run of reads before the next, so that every worker
// has a file to digest while the disk mostly reads on; the workers digest
// each file's buffers in order and finish the file. What each file's reads
// say is kept and printed, in the order of the pass, at the end.
class Ordered_reads {
 public:
  Ordered_reads(const std::vector<Node*>& files, Digest_kind kind, const Digest_settings& settings)
      : files_(files), kind_(kind), settings_(settings), workers_(std::max(1u, settings.workers)) {
    for (std::size_t i = 0; i < (run_of_reads + 1) * workers_; ++i) {
      pool_.emplace_back(new unsigned char[digest_buffer_size(kind)]);
      free_.push_back(pool_.back().get());
    }
  }

  void run(const std::vector<Content_to_read>& order) {
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < workers_; ++i) workers.emplace_back([this] { digest(); });
    try {
      read(order);
    } catch (...) {
      stop(std::current_exception());
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      reader_done_ = true;
      ready_or_over_.notify_all();
    }
    for (std::thread& worker : workers) worker.join();
    if (failure_) std::rethrow_exception(failure_);
    for (const auto& [index, said] : said_) err() << said << std::flush;
  }

 private:
  // The reads one file gets before the reader turns to the next of those it
  // has open.
  static constexpr std::size_t run_of_reads = 8;
  // The most a file may need read for the reader to digest it itself.
  static constexpr std::size_t small_file = 64 * 1024;
  // Small files read and digested by the reader go to the workers this many
  // at a time.
  static constexpr std::size_t batch_size = 16;

  struct Chunk {
    unsigned char* buffer;
    std::size_t count;
  };
  // One file being read and digested: its directory and file stay open, so
  // that the worker that finishes it checks and tags the file the reader read.
  struct Job {
    Node* file = nullptr;
    std::size_t index = 0;
    std::shared_ptr<const platform::Dir> dir;
    native_string name;
    native_string path;
    std::optional<Scanned_file> scanned;
    Content_digest content;
    platform::Sha512 context;
    std::deque<Chunk> chunks;
    std::size_t next_range = 0;
    bool read_done = false;
    Digest_outcome read_outcome = Digest_outcome::computed;
    // In the ready queue or with a worker.
    bool taken = false;
    // What the reads said.
    native_string said;
  };

  void read(const std::vector<Content_to_read>& order) {
    Dir_cursor cursor;
    std::deque<Job*> reading;
    auto next = order.begin();
    while (next != order.end() || !reading.empty()) {
      while (reading.size() < workers_ && next != order.end()) {
        const std::size_t index = (next++)->index;
        if (Job* const opened = open_next(index, cursor)) reading.push_back(opened);
      }
      if (reading.empty()) continue;
      Job* const job = reading.front();
      reading.pop_front();
      if (!read_some(*job)) reading.push_back(job);
    }
    hand_over_batch();
  }

  // A handle of its own to `dir`, shared by the jobs of one directory; null
  // when the directory cannot be reached or the system gives no handle.
  std::shared_ptr<const platform::Dir> dir_of(Node& dir, Dir_cursor& cursor, native_ostream& say) {
    if (held_dir_node_ == &dir && held_dir_) return held_dir_;
    held_dir_.reset();
    held_dir_node_ = &dir;
    const platform::Dir* const open = cursor.open(dir, say);
    if (open == nullptr) return nullptr;
    auto copy = std::make_shared<platform::Dir>();
    if (!platform::duplicate_dir(*open, *copy)) return nullptr;
    held_dir_ = std::move(copy);
    return held_dir_;
  }

  // Opens file `index` of the pass for its reads; null when it is done with
  // already.
  Job* open_next(std::size_t index, Dir_cursor& cursor) {
    Node& file = *files_[index];
    if (file.left_out) return nullptr;
    auto job = std::make_unique<Job>();
    job->file = &file;
    job->index = index;
    reader_say_.str(native_string());
    job->dir = dir_of(*file.parent, cursor, reader_say_);
    if (!job->dir) {
      // Read here, as a worker reads, when no handle of its own is to be had.
      if (!file.parent->left_out) compute_file_digest(file, kind_, settings_.memo, cursor, reader_say_);
      job->said = reader_say_.str();
      done(*job);
      return nullptr;
    }
    job->name = native_string(file.file_name());
    job->path = file.get_full_name();
    job->scanned.emplace(Scanned_file{*job->dir, job->name, job->path, file.identity(), file.size, file.last_write,
                                      file.last_write_valid});
    const Digest_outcome opened = job->content.open(*job->scanned, kind_, reader_say_);
    if (opened != Digest_outcome::computed) {
      settle(*job, opened, reader_say_);
      job->said = reader_say_.str();
      done(*job);
      return nullptr;
    }
    job->said = reader_say_.str();
    // Every job holds its file and directory open: the reader waits while
    // the workers have as many as they can take on.
    if (jobs_waiting_room()) hand_over_batch();
    std::unique_lock<std::mutex> lock(mutex_);
    job_room_.wait(lock, [&] { return jobs_.size() < pool_.size() + batch_size || failure_; });
    if (failure_) throw Reads_stopped();
    jobs_.push_back(std::move(job));
    return jobs_.back().get();
  }

  // Reads and digests the whole of a small file on the reader's thread: a
  // digest of a few KiB costs less than handing its reads over. The workers
  // still check and tag it.
  void read_small(Job& job) {
    const std::size_t count = digest_range_count(job.file->size, kind_);
    reader_say_.str(native_string());
    for (std::size_t i = 0; i < count; ++i) {
      const Digest_range range = digest_range(job.file->size, kind_, i);
      job.read_outcome = job.content.read(range, small_buffer_.get(), reader_say_);
      if (job.read_outcome != Digest_outcome::computed) break;
      job.context.add(small_buffer_.get(), range.count);
    }
    job.said += reader_say_.str();
    job.read_done = true;
    // Handed over a batch at a time: one wake of a worker for many files.
    batch_.push_back(&job);
    if (batch_.size() == batch_size) hand_over_batch();
  }

  // Hands the batch over; the reader does so before it waits for anything.
  void hand_over_batch() {
    if (batch_.empty()) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (Job* job : batch_) {
      job->taken = true;
      ready_.push_back(job);
    }
    batch_.clear();
    ready_or_over_.notify_all();
  }

  // Reads the next run of `job`'s ranges; true once its reads are over (the
  // job may then be gone).
  bool read_some(Job& job) {
    if (bytes_to_read(job.file->size, kind_) <= small_file) {
      read_small(job);
      return true;
    }
    const std::size_t count = digest_range_count(job.file->size, kind_);
    for (std::size_t run = 0; run < run_of_reads; ++run) {
      const std::size_t i = job.next_range++;
      const Digest_range range = digest_range(job.file->size, kind_, i);
      unsigned char* const buffer = take_buffer();
      reader_say_.str(native_string());
      const Digest_outcome outcome = job.content.read(range, buffer, reader_say_);
      const std::lock_guard<std::mutex> lock(mutex_);
      if (outcome != Digest_outcome::computed) {
        free_.push_back(buffer);
        job.read_outcome = outcome;
        job.said += reader_say_.str();
      } else {
        job.chunks.push_back(Chunk{buffer, range.count});
      }
      job.read_done = outcome != Digest_outcome::computed || i + 1 == count;
      hand_over(job);
      if (job.read_done) return true;
    }
    return false;
  }

  // Digests what the reader read until it has read all and all is digested.
  void digest() {
    std::basic_ostringstream<native_char> say;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_or_over_.wait(lock, [&] { return !ready_.empty() || (reader_done_ && jobs_.empty()) || failure_; });
      if (ready_.empty() || failure_) return;
      Job& job = *ready_.front();
      ready_.pop_front();
      while (!job.chunks.empty()) {
        const Chunk chunk = job.chunks.front();
        job.chunks.pop_front();
        lock.unlock();
        job.context.add(chunk.buffer, chunk.count);
        lock.lock();
        free_.push_back(chunk.buffer);
        buffer_free_.notify_one();
      }
      if (!job.read_done) {
        job.taken = false;
        continue;
      }
      lock.unlock();
      try {
        say.str(native_string());
        finish(job, say);
      } catch (...) {
        stop(std::current_exception());
        return;
      }
      lock.lock();
      std::erase_if(jobs_, [&](const std::unique_ptr<Job>& held) { return held.get() == &job; });
      job_room_.notify_one();
      if (reader_done_ && jobs_.empty()) ready_or_over_.notify_all();
    }
  }

  // Checks and tags a file whose every read is digested.
  void finish(Job& job, std::basic_ostringstream<native_char>& say) {
    Digest_outcome outcome = job.read_outcome;
    if (outcome == Digest_outcome::computed) {
      std::string result;
      outcome = job.content.finish(job.context, settings_.memo, result, say);
      if (outcome == Digest_outcome::computed) memo_of(*job.file, kind_) = result;
    }
    settle(job, outcome, say);
    job.said += say.str();
    done(job);
  }

  static void settle(Job& job, Digest_outcome outcome, native_ostream& say) {
    if (outcome == Digest_outcome::changed) say_changed(*job.file, say);
    if (outcome == Digest_outcome::failed) job.file->left_out = true;
  }

  // Keeps what the job said and counts the file done.
  void done(Job& job) {
    console_progress().add(1, bytes_to_read(job.file->size, kind_));
    if (job.said.empty()) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    said_.emplace(job.index, std::move(job.said));
  }

  // With the lock held: the job goes to the workers unless one has it.
  void hand_over(Job& job) {
    if (job.taken) return;
    job.taken = true;
    ready_.push_back(&job);
    ready_or_over_.notify_one();
  }

  // Whether the reader may have to wait for a worker to finish a job.
  bool jobs_waiting_room() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size() + 1 >= pool_.size() + batch_size;
  }

  unsigned char* take_buffer() {
    hand_over_batch();
    std::unique_lock<std::mutex> lock(mutex_);
    buffer_free_.wait(lock, [&] { return !free_.empty() || failure_; });
    if (failure_) throw Reads_stopped();
    unsigned char* const buffer = free_.back();
    free_.pop_back();
    return buffer;
  }

  // Ends the reader and the workers: the first failure is the one rethrown.
  void stop(std::exception_ptr failure) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_) failure_ = failure;
    ready_or_over_.notify_all();
    buffer_free_.notify_all();
    job_room_.notify_all();
  }

  // Ends the reader once a worker has failed.
  struct Reads_stopped {};

  const std::vector<Node*>& files_;
  const Digest_kind kind_;
  const Digest_settings& settings_;
  const unsigned workers_;
  std::vector<std::unique_ptr<unsigned char[]>> pool_;
  // The reader's own.
  std::basic_ostringstream<native_char> reader_say_;
  const std::unique_ptr<unsigned char[]> small_buffer_{new unsigned char[small_file + 1]};
  const Node* held_dir_node_ = nullptr;
  std::shared_ptr<const platform::Dir> held_dir_;
  std::vector<Job*> batch_;

  std::mutex mutex_;
  std::condition_variable ready_or_over_;
  std::condition_variable buffer_free_;
  std::condition_variable job_room_;
  std::vector<unsigned char*> free_;
  std::vector<std::unique_ptr<Job>> jobs_;
  std::deque<Job*> ready_;
  bool reader_done_ = false;
  std::map<std::size_t, native_string> said_;
  std::exception_ptr failure_;
};

}  // namespace

bool compute_file_digest(Node& file, Digest_kind kind, const Memo_use& memo, Dir_cursor& cursor, native_ostream& say) {
  Digest_memo& digest = memo_of(file, kind);
  if (!digest.empty()) return true;
  if (file.left_out) return false;
  const platform::Dir* const dir = cursor.open(*file.parent, say);
  if (dir == nullptr) return false;
  const native_string name(file.file_name());
  const Scanned_file scanned{
      *dir, name, file.get_full_name(), file.identity(), file.size, file.last_write, file.last_write_valid};
  std::string computed;
  std::string full_from_memo;
  const Digest_outcome outcome = digest_of_file(scanned, kind, memo, computed, say, &full_from_memo);
  switch (outcome) {
    case Digest_outcome::computed:
      digest = computed;
      if (!full_from_memo.empty() && file.memoized_full_hash.empty()) file.memoized_full_hash = full_from_memo;
      return true;
    case Digest_outcome::changed:
      say_changed(file, say);
      return false;
    case Digest_outcome::failed:
      file.left_out = true;
      return false;
  }
  return false;
}

namespace {

void take_memo_or_plan_read(Node& file, std::size_t index, Digest_kind kind, const Memo_use& memo, Dir_cursor& cursor,
                            native_ostream& say, std::vector<Content_to_read>& to_read) {
  if (!memo_of(file, kind).empty() || file.left_out) return;
  const platform::Dir* const dir = cursor.open(*file.parent, say);
  if (dir == nullptr) return;
  const native_string name(file.file_name());
  const Scanned_file scanned{
      *dir, name, file.get_full_name(), file.identity(), file.size, file.last_write, file.last_write_valid};
  std::string computed;
  std::string full_from_memo;
  bool fresh = false;
  std::optional<std::uint64_t> place;
  switch (digest_from_memo(scanned, kind, memo, computed, fresh, place, say, &full_from_memo)) {
    case Digest_outcome::computed:
      if (!fresh) {
        to_read.push_back(Content_to_read{place.value_or(file.identity().index), !place, index});
        return;
      }
      memo_of(file, kind) = computed;
      if (!full_from_memo.empty() && file.memoized_full_hash.empty()) file.memoized_full_hash = full_from_memo;
      return;
    case Digest_outcome::changed:
      say_changed(file, say);
      return;
    case Digest_outcome::failed:
      file.left_out = true;
      return;
  }
}

}  // namespace

std::uint64_t bytes_to_read(std::uint64_t size, Digest_kind kind) {
  return kind == Digest_kind::full ? size : std::min<std::uint64_t>(size, 1024);
}

void compute_file_digests(const std::vector<Node*>& files, Digest_kind kind, const char* stage,
                          const Digest_settings& settings) {
  std::uint64_t total_bytes = 0;
  for (const Node* file : files) total_bytes += bytes_to_read(file->size, kind);
  console_progress().start_stage(stage, files.size(), total_bytes);
  std::vector<Content_to_read> to_read;
  {
    Work_list list(files, kind, settings, settings.one_reader ? &to_read : nullptr);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < std::max(1u, settings.workers); ++i) workers.emplace_back([&list] { list.work(); });
    const std::exception_ptr failure = list.print_in_order();
    for (std::thread& worker : workers) worker.join();
    if (failure) std::rethrow_exception(failure);
  }
  if (to_read.empty()) return;
  std::sort(to_read.begin(), to_read.end());
  Ordered_reads(files, kind, settings).run(to_read);
}
