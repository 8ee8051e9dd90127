#include "worker_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "diagnostics.h"
#include "platform/platform.h"

// What the workers of one run share.
struct Worker_run {
  Worker_run(const std::function<void(Worker&)>& job, const std::function<void()>& on_stop, Descriptor_tables tables)
      : job(job), on_stop(on_stop), tables(tables) {}

  const std::function<void(Worker&)>& job;
  const std::function<void()>& on_stop;
  const Descriptor_tables tables;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  // The helpers wait until every thread that could start has, so that the
  // count is known before any job begins.
  std::condition_variable started;
  std::atomic<bool> all_started{false};
  unsigned count = 1;
  std::exception_ptr failure;

  // Keeps the first failure and stops the run.
  void fail(std::exception_ptr thrown) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (!failure) failure = thrown;
    }
    if (!stopping.exchange(true) && on_stop) on_stop();
  }

  // Lets the helpers begin, with `workers` in the run.
  void begin(unsigned workers) {
    const std::lock_guard<std::mutex> lock(mutex);
    count = workers;
    all_started = true;
    started.notify_all();
  }

  void work(unsigned index) {
    if (!all_started.load(std::memory_order_acquire)) {
      std::unique_lock<std::mutex> lock(mutex);
      started.wait(lock, [&] { return all_started.load(); });
    }
    // A run that failed while its threads started runs no job.
    if (stopping) return;
    Worker worker(*this, index);
    try {
      job(worker);
    } catch (...) {
      fail(std::current_exception());
    }
  }
};

namespace {

// What the runs of this process found of the threads the system lets it
// start: the most a run may ask for, and whether the shortfall was said.
struct Thread_shortfall {
  std::mutex mutex;
  unsigned startable = std::numeric_limits<unsigned>::max();
  bool said = false;
};

Thread_shortfall& thread_shortfall() {
  static Thread_shortfall shortfall;
  return shortfall;
}

unsigned startable_workers() {
  Thread_shortfall& shortfall = thread_shortfall();
  const std::lock_guard<std::mutex> lock(shortfall.mutex);
  return shortfall.startable;
}

// A run of `wanted` workers could start only `started`.
void note_shortfall(unsigned started, unsigned wanted) {
  Thread_shortfall& shortfall = thread_shortfall();
  const std::lock_guard<std::mutex> lock(shortfall.mutex);
  shortfall.startable = std::min(shortfall.startable, started);
  if (shortfall.said) return;
  shortfall.said = true;
  err() << "could start only " << started << " of " << wanted << " workers; using " << started << std::endl;
}

// Whether the thread of helper `index` is to be refused, as a test asks.
bool refused_by_test(unsigned index) {
  return worker_faults != nullptr && worker_faults->refuse_start && worker_faults->refuse_start(index);
}

// Whether `ready` turns true within a tenth of a millisecond, asked again
// and again meanwhile: the stages run their short jobs one after another, and
// a thread woken from sleep takes longer than that to start on the next.
template <typename Ready>
bool awake_until(const Ready& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
  for (unsigned asked = 1;; ++asked) {
    if (ready()) return true;
    if (asked % 64 == 0 && std::chrono::steady_clock::now() > deadline) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// Helpers that stay between the runs of jobs of one kind of table, parked
// until the next: the stages run many short jobs (sorts, gathers, texts), and
// starting a dozen threads takes longer than some of those jobs; a thread
// that takes a table of its own takes longer still (0.7 ms for 14). Helper i
// of a run is slot i - 1. Never destroyed, so that the threads it holds park
// until the process ends.
struct Helper_pool {
  explicit Helper_pool(Descriptor_tables tables) : tables(tables) {}

  const Descriptor_tables tables;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  std::vector<std::thread> threads;
  // The run being worked, and in one word its generation and the helpers
  // it takes (the slots below the count), of which `finished` have
  // returned. Set under the mutex; read without it too, by a helper that
  // waits for the next run awake.
  static constexpr unsigned count_bits = 24;
  static unsigned long long generation_of(unsigned long long word) { return word >> count_bits; }
  static unsigned taking_of(unsigned long long word) {
    return static_cast<unsigned>(word & ((1ull << count_bits) - 1));
  }
  std::atomic<Worker_run*> run{nullptr};
  std::atomic<unsigned long long> generation_and_taking{0};
  std::atomic<unsigned> finished{0};
  // A run has the pool; another run meanwhile starts threads of its own.
  bool busy = false;
  // The parked threads are to end.
  std::atomic<bool> retiring{false};
  // Whether a helper waits for the next run awake for a while before it
  // sleeps: only where every worker has a processor of its own.
  std::atomic<bool> spins{false};

  // Works the runs after generation `seen` that take helper `slot`.
  void park(unsigned slot, unsigned long long seen) {
    // Taken once, as the thread starts: the table holds only the standard
    // streams then, and only what a job opens after, which is closed as the
    // job ends.
    const bool own_table = tables == Descriptor_tables::one_per_helper && platform::own_descriptor_table();
    for (;;) {
      unsigned long long word = 0;
      const auto next_run = [&] {
        word = generation_and_taking.load(std::memory_order_acquire);
        return retiring.load(std::memory_order_relaxed) || generation_of(word) != seen;
      };
      if (!(spins.load(std::memory_order_relaxed) && awake_until(next_run))) {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, next_run);
      }
      if (retiring) return;
      seen = generation_of(word);
      if (slot >= taking_of(word)) continue;
      // The run stays until this helper has finished it.
      Worker_run& worked = *run.load(std::memory_order_acquire);
      worked.work(slot + 1);
      if (own_table) platform::close_own_descriptors();
      if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == taking_of(word)) {
        const std::lock_guard<std::mutex> lock(mutex);
        done.notify_all();
      }
    }
  }

  // Ends every parked thread, so that their room goes to threads of
  // another kind; for a pool no run holds.
  void retire() {
    std::vector<std::thread> ending;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (busy || threads.empty()) return;
      retiring = true;
      ending = std::move(threads);
      threads.clear();
    }
    wake.notify_all();
    for (std::thread& thread : ending) thread.join();
    const std::lock_guard<std::mutex> lock(mutex);
    retiring = false;
  }
};

Helper_pool& helper_pool(Descriptor_tables tables) {
  static Helper_pool* const sharing = new Helper_pool(Descriptor_tables::shared);
  static Helper_pool* const owning = new Helper_pool(Descriptor_tables::one_per_helper);
  return tables == Descriptor_tables::shared ? *sharing : *owning;
}

void retire_kept_helpers() {
  for (const Descriptor_tables tables : {Descriptor_tables::shared, Descriptor_tables::one_per_helper})
    helper_pool(tables).retire();
}

// Starts the thread of helper `index`; false when the system refuses it.
// A refusal while the pools hold parked threads ends those and tries again:
// they would otherwise keep a run that needs threads of its own from them.
bool start_helper(std::vector<std::thread>& helpers, Worker_run& run, unsigned index) {
  if (refused_by_test(index)) return false;
  for (bool retried = false;; retried = true) {
    try {
      helpers.emplace_back([&run, index] {
        // Whatever the thread leaves open in a table of its own is closed
        // as it ends.
        if (run.tables == Descriptor_tables::one_per_helper) platform::own_descriptor_table();
        run.work(index);
      });
      return true;
    } catch (const std::system_error&) {
      if (retried) return false;
      retire_kept_helpers();
    }
  }
}

// Runs `run` on the helpers of the pool of its kind of table and the calling
// thread, as run_workers does on threads of its own; false, having run
// nothing, while another run holds the pool.
bool run_on_pool(Worker_run& run, unsigned workers, unsigned asked) {
  Helper_pool& pool = helper_pool(run.tables);
  {
    const std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.busy) return false;
    pool.busy = true;
  }
  // Only the run that holds the pool changes its threads, so they are
  // changed here without its lock.
  unsigned helpers = 0;
  try {
    // Room for every helper first, so that keeping a thread that started
    // cannot fail.
    pool.threads.reserve(workers - 1);
    for (; helpers + 1 < workers; ++helpers) {
      if (refused_by_test(helpers + 1)) break;
      if (helpers < pool.threads.size()) continue;
      std::thread thread;
      try {
        // A thread started now works the runs from this one on.
        thread = std::thread([&pool, slot = helpers, seen = Helper_pool::generation_of(pool.generation_and_taking)] {
          pool.park(slot, seen);
        });
      } catch (const std::system_error&) {
        break;
      }
      pool.threads.push_back(std::move(thread));
    }
  } catch (...) {
    // Out of memory for a thread's state: the run is not begun.
    const std::lock_guard<std::mutex> lock(pool.mutex);
    pool.busy = false;
    throw;
  }
  const unsigned started = helpers + 1;
  if (started < workers) note_shortfall(started, asked);
  run.begin(started);
  {
    const std::lock_guard<std::mutex> lock(pool.mutex);
    pool.spins = pool.threads.size() < platform::processor_count();
    pool.run = &run;
    pool.finished = 0;
    const unsigned long long generation = Helper_pool::generation_of(pool.generation_and_taking) + 1;
    pool.generation_and_taking.store(generation << Helper_pool::count_bits | helpers, std::memory_order_release);
  }
  pool.wake.notify_all();
  run.work(0);
  const auto all_finished = [&] { return pool.finished.load(std::memory_order_acquire) == helpers; };
  if (!(pool.spins.load(std::memory_order_relaxed) && awake_until(all_finished))) {
    std::unique_lock<std::mutex> lock(pool.mutex);
    pool.done.wait(lock, all_finished);
  }
  const std::lock_guard<std::mutex> lock(pool.mutex);
  pool.run = nullptr;
  pool.busy = false;
  return true;
}

}  // namespace

unsigned Worker::count() const { return run_.count; }

bool Worker::next_unit() {
  if (run_.stopping.load(std::memory_order_relaxed)) return false;
  if (worker_faults != nullptr && worker_faults->at_unit) worker_faults->at_unit(index_);
  return true;
}

void run_workers(unsigned wanted, const std::function<void(Worker&)>& job, const std::function<void()>& on_stop,
                 Descriptor_tables tables) {
  const unsigned asked = std::max(1u, wanted);
  const unsigned workers = std::min(asked, std::max(1u, startable_workers()));
  Worker_run run(job, on_stop, tables);
  if (workers > 1 && run_on_pool(run, workers, asked)) {
    if (run.failure) std::rethrow_exception(run.failure);
    return;
  }
  std::vector<std::thread> helpers;
  // Room for every helper first: a failure to find it stops the run before
  // any thread starts.
  helpers.reserve(workers - 1);
  try {
    for (unsigned index = 1; index < workers; ++index) {
      if (!start_helper(helpers, run, index)) break;
    }
  } catch (...) {
    // Out of memory for a thread's state: the helpers that started return at
    // once, and the failure is the run's.
    run.stopping = true;
    run.begin(static_cast<unsigned>(helpers.size()) + 1);
    for (std::thread& helper : helpers) helper.join();
    throw;
  }
  const auto started = static_cast<unsigned>(helpers.size()) + 1;
  if (started < workers) note_shortfall(started, asked);
  run.begin(started);
  run.work(0);
  for (std::thread& helper : helpers) helper.join();
  if (run.failure) std::rethrow_exception(run.failure);
}

void for_each_part(unsigned wanted, std::size_t parts, const std::function<void(std::size_t part)>& each) {
  if (parts == 0) return;
  std::atomic<std::size_t> next{0};
  run_workers(static_cast<unsigned>(std::min<std::size_t>(wanted, parts)), [&](Worker& worker) {
    while (worker.next_unit()) {
      const std::size_t part = next.fetch_add(1, std::memory_order_relaxed);
      if (part >= parts) return;
      each(part);
    }
  });
}

std::size_t range_count(std::size_t count, std::size_t range_size) { return (count + range_size - 1) / range_size; }

void for_each_range(unsigned wanted, std::size_t count, std::size_t range_size,
                    const std::function<void(std::size_t range, std::size_t begin, std::size_t end)>& each) {
  for_each_part(wanted, range_count(count, range_size), [&](std::size_t range) {
    const std::size_t begin = range * range_size;
    each(range, begin, std::min(count, begin + range_size));
  });
}

void end_kept_helpers() { retire_kept_helpers(); }

void forget_thread_shortfall() {
  Thread_shortfall& shortfall = thread_shortfall();
  const std::lock_guard<std::mutex> lock(shortfall.mutex);
  shortfall.startable = std::numeric_limits<unsigned>::max();
  shortfall.said = false;
}
