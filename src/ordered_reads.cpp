#include "ordered_reads.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "descriptor_budget.h"
#include "message_order.h"
#include "progress.h"
#include "worker_runner.h"

namespace {

// The reads one file gets before the reader turns to the next of those it
// has open.
constexpr std::size_t run_of_reads = 8;
// Small files read and digested by the reader go to the workers this many at
// a time, where descriptors are plenty.
constexpr std::size_t full_batch_size = 16;
constexpr unsigned max_reading_at_once = 16;

// How much the one reader takes on at once.
struct Reader_bounds {
  // Files the reader reads by turns: one per worker, up to a bound, so that
  // however many workers a run has, the buffers and the descriptors held
  // stay few.
  unsigned reading_at_once;
  std::size_t batch_size;
  // The jobs, each holding a file and a directory open, that may be in
  // flight at once: the reader waits for a worker to finish one beyond it.
  std::size_t job_limit;
};

// The bounds for `workers` digesting workers, with room for `files` files
// open at once.
Reader_bounds reader_bounds(unsigned workers, std::size_t files) {
  Reader_bounds bounds{std::min(workers, max_reading_at_once), full_batch_size, 0};
  bounds.job_limit = (run_of_reads + 1) * bounds.reading_at_once + 2 * bounds.batch_size;
  if (bounds.job_limit <= files) return bounds;
  // Room for fewer files than the buffers and two batches: smaller batches
  // and fewer files read by turns, so that the files the reader holds while
  // it waits for room are always some the workers can finish.
  bounds.job_limit = files;
  bounds.batch_size = std::clamp<std::size_t>(files / 4, 1, full_batch_size);
  bounds.reading_at_once = static_cast<unsigned>(std::clamp<std::size_t>(files / 4, 1, bounds.reading_at_once));
  return bounds;
}

// The content reads of a pass with one reader: the reader opens the files in
// the order given and reads them into buffers of a fixed pool, a few files at
// a time, each for a long run of reads before the next, so that every worker
// has a file to digest while the disk mostly reads on; the workers digest
// each file's buffers in order and finish the file. The reader is the first
// worker of the run, and digests with the others once all is read (and while
// it waits, when no other worker could start). What each file's reads say is
// kept and printed, in the order of the pass, at the end.
class Ordered_reads {
 public:
  Ordered_reads(const std::vector<Node*>& files, Digest_kind kind, const Digest_settings& settings,
                Digest_sink& results)
      : files_(files),
        results_(results),
        kind_(kind),
        settings_(settings),
        workers_(std::max(1u, settings.workers)),
        shares_(descriptor_shares(platform::descriptor_limit(), workers_)),
        bounds_(reader_bounds(workers_, shares_.reader_files)) {
    for (std::size_t i = 0; i < (run_of_reads + 1) * bounds_.reading_at_once; ++i) {
      pool_.emplace_back(new unsigned char[digest_buffer_size(kind, one_reader_read_size)]);
      free_.push_back(pool_.back().get());
    }
  }

  void run(const std::vector<Content_to_read>& order) {
    run_workers(
        workers_ + 1,
        [&](Worker& worker) {
          if (worker.index() == 0) {
            read_then_digest(order, worker);
          } else {
            digest(worker);
          }
        },
        [this] { stop(); });
    said_.print(err());
  }

 private:
  // The most a file may need read for the reader to digest it itself.
  static constexpr std::size_t small_file = 64 * 1024;

  struct Chunk {
    unsigned char* buffer;
    std::size_t count;
  };
  // One file being read and digested: it stays open (with its directory,
  // where its memo needs that), so that the worker that finishes it checks
  // and tags the file the reader read.
  struct Job : File_in_reading {
    File_progress progress{0};
    platform::Sha512 context;
    std::deque<Chunk> chunks;
    bool read_done = false;
    Digest_outcome read_outcome = Digest_outcome::computed;
    // In the ready queue or with a worker.
    bool taken = false;
    // What the reads said.
    native_string said;
  };

  // The reader's part: reads all, then digests with the workers.
  void read_then_digest(const std::vector<Content_to_read>& order, Worker& worker) {
    alone_ = worker.count() == 1;
    try {
      read(order, worker);
    } catch (const Reads_stopped&) {
      return;
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      reader_done_ = true;
      ready_or_over_.notify_all();
    }
    digest(worker);
  }

  void read(const std::vector<Content_to_read>& order, Worker& worker) {
    Dir_cursor cursor(shares_.reader_held_levels);
    std::deque<Job*> reading;
    auto next = order.begin();
    while (next != order.end() || !reading.empty()) {
      while (reading.size() < bounds_.reading_at_once && next != order.end()) {
        if (!worker.next_unit()) throw Reads_stopped();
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

  // Opens file `index` of the pass for its reads; null when it is done with
  // already.
  Job* open_next(std::size_t index, Dir_cursor& cursor) {
    Node& file = *files_[index];
    if (file.left_out) return nullptr;
    auto job = std::make_unique<Job>();
    job->node = &file;
    job->index = index;
    job->progress = File_progress(bytes_to_read(file.size, kind_));
    reader_say_.str(native_string());
    const platform::Dir* const dir = copies_.reach(*file.parent, cursor, reader_say_, job->dir);
    if (dir == nullptr) {
      // Read here, as a worker reads, when no handle of its own is to be had.
      Digest digest;
      if (!file.parent->left_out &&
          compute_file_digest(file, kind_, settings_.memo, cursor, job->progress, reader_say_, digest)) {
        keep_digest(results_, index, digest);
      }
      job->said = reader_say_.str();
      done(*job);
      return nullptr;
    }
    describe_for_reading(*job, *dir);
    const Digest_outcome opened = job->content.open(*job->scanned, kind_, reader_say_);
    opened_for_reading(*job);
    if (opened != Digest_outcome::computed) {
      settle_reading(*job, opened, reader_say_);
      job->said = reader_say_.str();
      done(*job);
      return nullptr;
    }
    job->said = reader_say_.str();
    // Every job holds its file and directory open: the reader waits while
    // the workers have as many as they can take on.
    std::unique_lock<std::mutex> lock(mutex_);
    if (jobs_.size() >= bounds_.job_limit) {
      // Once full, the reader waits for room for a whole batch: one wake for
      // many files.
      hand_over_batch_locked();
      while (alone_ && jobs_.size() + bounds_.batch_size > bounds_.job_limit) digest_waiting(lock);
      job_room_.wait(lock, [&] { return jobs_.size() + bounds_.batch_size <= bounds_.job_limit || stopped_; });
    }
    if (stopped_) throw Reads_stopped();
    jobs_.push_back(std::move(job));
    return jobs_.back().get();
  }

  // Reads and digests the whole of a small file on the reader's thread: a
  // digest of a few KiB costs less than handing its reads over. The workers
  // still check and tag it.
  void read_small(Job& job) {
    const std::size_t count = digest_range_count(job.node->size, kind_);
    reader_say_.str(native_string());
    for (std::size_t i = 0; i < count; ++i) {
      const Digest_range range = digest_range(job.node->size, kind_, i);
      job.read_outcome = job.content.read(range, small_buffer_.get(), reader_say_);
      if (job.read_outcome != Digest_outcome::computed) break;
      job.progress.read(range.count);
      job.context.add(small_buffer_.get(), range.count);
    }
    job.said += reader_say_.str();
    job.read_done = true;
    // Handed over a batch at a time: one wake of a worker for many files.
    batch_.push_back(&job);
    if (batch_.size() == bounds_.batch_size) hand_over_batch();
  }

  // Hands the batch over; the reader does so before it waits for anything.
  void hand_over_batch() {
    if (batch_.empty()) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    hand_over_batch_locked();
  }

  // The same with the lock held.
  void hand_over_batch_locked() {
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
    if (bytes_to_read(job.node->size, kind_) <= small_file) {
      read_small(job);
      return true;
    }
    const std::size_t count = digest_range_count(job.node->size, kind_, one_reader_read_size);
    for (std::size_t run = 0; run < run_of_reads; ++run) {
      const std::size_t i = job.next_range++;
      const Digest_range range = digest_range(job.node->size, kind_, i, one_reader_read_size);
      unsigned char* const buffer = take_buffer();
      reader_say_.str(native_string());
      const Digest_outcome outcome = job.content.read(range, buffer, reader_say_);
      if (outcome == Digest_outcome::computed) job.progress.read(range.count);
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

  // Digests what the reader read until it has read all and all is digested,
  // or the run stops.
  void digest(Worker& worker) {
    std::basic_ostringstream<native_char> say;
    while (worker.next_unit()) {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_or_over_.wait(lock, [&] { return !ready_.empty() || (reader_done_ && jobs_.empty()) || stopped_; });
      if (ready_.empty() || stopped_) return;
      digest_next(lock, say);
    }
  }

  // With the lock held: digests what was read of the first job handed over,
  // and finishes the job once all of it is read.
  void digest_next(std::unique_lock<std::mutex>& lock, std::basic_ostringstream<native_char>& say) {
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
      return;
    }
    lock.unlock();
    say.str(native_string());
    finish(job, say);
    lock.lock();
    std::erase_if(jobs_, [&](const std::unique_ptr<Job>& held) { return held.get() == &job; });
    if (jobs_.size() + bounds_.batch_size == bounds_.job_limit) job_room_.notify_one();
    if (reader_done_ && jobs_.empty()) ready_or_over_.notify_all();
  }

  // With the lock held, on the reader when no worker could start: digests a
  // job rather than wait for a worker. Whatever the reader waits for (a
  // buffer, room for a job), a job handed over holds it.
  void digest_waiting(std::unique_lock<std::mutex>& lock) {
    TWS_ASSERT(!ready_.empty());
    digest_next(lock, alone_say_);
  }

  // Checks and tags a file whose every read is digested.
  void finish(Job& job, std::basic_ostringstream<native_char>& say) {
    Digest_outcome outcome = job.read_outcome;
    if (outcome == Digest_outcome::computed) {
      Digest result;
      outcome = job.content.finish(job.context, settings_.memo, result, say);
      if (outcome == Digest_outcome::computed) keep_digest(results_, job.index, result);
    }
    settle_reading(job, outcome, say);
    job.said += say.str();
    done(job);
  }

  // Keeps what the job said and counts the file done.
  void done(Job& job) {
    job.progress.done();
    said_.keep(job.index, std::move(job.said));
  }

  // With the lock held: the job goes to the workers unless one has it.
  void hand_over(Job& job) {
    if (job.taken) return;
    job.taken = true;
    ready_.push_back(&job);
    ready_or_over_.notify_one();
  }

  unsigned char* take_buffer() {
    hand_over_batch();
    std::unique_lock<std::mutex> lock(mutex_);
    while (alone_ && free_.empty()) digest_waiting(lock);
    buffer_free_.wait(lock, [&] { return !free_.empty() || stopped_; });
    if (stopped_) throw Reads_stopped();
    unsigned char* const buffer = free_.back();
    free_.pop_back();
    return buffer;
  }

  // Ends the reader and the workers: a worker failed.
  void stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    ready_or_over_.notify_all();
    buffer_free_.notify_all();
    job_room_.notify_all();
  }

  // Ends the reader once the run stops.
  struct Reads_stopped {};

  const std::vector<Node*>& files_;
  Digest_sink& results_;
  const Digest_kind kind_;
  const Digest_settings& settings_;
  // The workers that digest, beside the reader.
  const unsigned workers_;
  const Descriptor_shares shares_;
  const Reader_bounds bounds_;
  std::vector<std::unique_ptr<unsigned char[]>> pool_;
  // The reader's own.
  bool alone_ = false;
  std::basic_ostringstream<native_char> reader_say_;
  std::basic_ostringstream<native_char> alone_say_;
  const std::unique_ptr<unsigned char[]> small_buffer_{new unsigned char[small_file + 1]};
  Dir_copies copies_;
  std::vector<Job*> batch_;

  std::mutex mutex_;
  std::condition_variable ready_or_over_;
  std::condition_variable buffer_free_;
  std::condition_variable job_room_;
  std::vector<unsigned char*> free_;
  std::vector<std::unique_ptr<Job>> jobs_;
  std::deque<Job*> ready_;
  bool reader_done_ = false;
  bool stopped_ = false;
  Message_order<std::size_t> said_;
};

}  // namespace

void read_in_disk_order(const std::vector<Node*>& files, const std::vector<Content_to_read>& order, Digest_kind kind,
                        const Digest_settings& settings, Digest_sink& results) {
  Ordered_reads(files, kind, settings, results).run(order);
}
