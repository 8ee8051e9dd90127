// The worker runner: which threads run a job, how a failure on one worker
// ends the run, and what a run does with the threads the system refuses.
#include "worker_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

// Installs `faults` for the life of the object, and leaves no shortfall an
// earlier run found to the runs after it.
class Faults_in_place {
 public:
  explicit Faults_in_place(const Worker_faults& faults) : faults_(faults) {
    forget_thread_shortfall();
    worker_faults = &faults_;
  }
  ~Faults_in_place() {
    worker_faults = nullptr;
    forget_thread_shortfall();
  }
  Faults_in_place(const Faults_in_place&) = delete;
  Faults_in_place& operator=(const Faults_in_place&) = delete;

 private:
  const Worker_faults faults_;
};

TEST(WorkerRunner, RunsTheJobOnceOnEveryWorkerTheCallingThreadBeingTheFirst) {
  for (const unsigned wanted : {0u, 1u, 2u, 7u}) {
    SCOPED_TRACE(wanted);
    std::mutex mutex;
    std::vector<unsigned> indices;
    std::set<std::thread::id> threads;
    std::thread::id first;
    std::vector<unsigned> counts;
    run_workers(wanted, [&](Worker& worker) {
      const std::lock_guard<std::mutex> lock(mutex);
      indices.push_back(worker.index());
      threads.insert(std::this_thread::get_id());
      counts.push_back(worker.count());
      if (worker.index() == 0) first = std::this_thread::get_id();
    });
    const unsigned expected = std::max(1u, wanted);
    std::sort(indices.begin(), indices.end());
    std::vector<unsigned> every(expected);
    for (unsigned i = 0; i < expected; ++i) every[i] = i;
    EXPECT_EQ(indices, every);
    EXPECT_EQ(threads.size(), expected);
    EXPECT_EQ(first, std::this_thread::get_id());
    EXPECT_EQ(counts, std::vector<unsigned>(expected, expected));
  }
}

// Units the workers that do not fail go through at most: far more than a
// run that stops lets them reach.
constexpr unsigned long long endless = 200000000;

TEST(WorkerRunner, AFailingWorkerStopsTheOthersAtTheirNextUnitAndTheCallerGetsItsException) {
  struct Case {
    const char* what;
    unsigned failing;
    bool out_of_memory;
  };
  const Case cases[] = {
      {"a helper fails", 2, false},
      {"the calling thread fails", 0, false},
      {"a helper runs out of memory", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<unsigned> begun{0};
    std::atomic<unsigned> ran_out{0};
    std::atomic<unsigned> stopped{0};
    bool caught = false;
    try {
      run_workers(4, [&](Worker& worker) {
        if (worker.index() == c.failing) {
          // Fails once the others are at work.
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (begun < 3 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        } else {
          ++begun;
        }
        unsigned long long units = 0;
        while (worker.next_unit()) {
          if (worker.index() == c.failing && ++units == 1000) {
            if (c.out_of_memory) throw std::bad_alloc();
            throw std::runtime_error("unit 1000 failed");
          }
          if (worker.index() != c.failing && ++units == endless) {
            ++ran_out;
            return;
          }
        }
        ++stopped;
      });
    } catch (const std::bad_alloc&) {
      caught = c.out_of_memory;
    } catch (const std::runtime_error& e) {
      caught = !c.out_of_memory && std::string(e.what()) == "unit 1000 failed";
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(ran_out, 0u);
    EXPECT_EQ(stopped, 3u);
  }
}

TEST(WorkerRunner, OnlyTheFirstFailureReachesTheCaller) {
  // A helper fails; the calling thread fails too once the run stops.
  std::mutex mutex;
  std::condition_variable stop;
  bool stopped = false;
  std::string caught;
  try {
    run_workers(
        3,
        [&](Worker& worker) {
          if (worker.index() == 1) throw std::runtime_error("first");
          if (worker.index() != 0) return;
          std::unique_lock<std::mutex> lock(mutex);
          stop.wait_for(lock, std::chrono::seconds(60), [&] { return stopped; });
          throw std::runtime_error("second");
        },
        [&] {
          const std::lock_guard<std::mutex> lock(mutex);
          stopped = true;
          stop.notify_all();
        });
  } catch (const std::runtime_error& e) {
    caught = e.what();
  }
  EXPECT_EQ(caught, "first");
}

TEST(WorkerRunner, OnStopWakesWorkersWaitingUnderALockOfTheJob) {
  std::mutex mutex;
  std::condition_variable more;
  bool stopped = false;
  unsigned waiting = 0;
  std::atomic<unsigned> woken{0};
  std::atomic<unsigned> stops{0};
  bool caught = false;
  try {
    run_workers(
        4,
        [&](Worker& worker) {
          std::unique_lock<std::mutex> lock(mutex);
          if (worker.index() == 1) {
            // Fails once the others wait.
            more.wait_for(lock, std::chrono::seconds(60), [&] { return waiting == 3; });
            throw std::runtime_error("no more work");
          }
          // Waits for work that never comes; a run that did not stop would
          // leave these waiting until the time runs out.
          ++waiting;
          more.notify_all();
          if (more.wait_for(lock, std::chrono::seconds(60), [&] { return stopped; })) ++woken;
        },
        [&] {
          ++stops;
          const std::lock_guard<std::mutex> lock(mutex);
          stopped = true;
          more.notify_all();
        });
  } catch (const std::runtime_error&) {
    caught = true;
  }
  EXPECT_TRUE(caught);
  EXPECT_EQ(woken, 3u);
  EXPECT_EQ(stops, 1u);
}

TEST(WorkerRunner, TheFaultHookSeesEveryUnitOfEveryWorkerAndMayFailOne) {
  std::mutex mutex;
  std::vector<unsigned> units(3);
  Worker_faults faults;
  faults.at_unit = [&](unsigned worker) {
    const std::lock_guard<std::mutex> lock(mutex);
    ++units[worker];
  };
  {
    const Faults_in_place in_place(faults);
    run_workers(3, [](Worker& worker) {
      for (unsigned i = 0; i < 5 + worker.index(); ++i) EXPECT_TRUE(worker.next_unit());
    });
  }
  EXPECT_EQ(units, (std::vector<unsigned>{5, 6, 7}));

  faults.at_unit = [](unsigned worker) {
    if (worker == 2) throw std::runtime_error("injected");
  };
  const Faults_in_place in_place(faults);
  EXPECT_THROW(run_workers(3,
                           [](Worker& worker) {
                             while (worker.next_unit()) std::this_thread::yield();
                           }),
               std::runtime_error);
}

TEST(WorkerRunner, ThreadsThatCannotStartLeaveTheRunToThoseThatDid) {
  struct Case {
    const char* what;
    unsigned wanted;
    // Helpers from this one on are refused.
    unsigned first_refused;
    unsigned started;
  };
  const Case cases[] = {
      {"some helpers start", 8, 3, 3},
      {"no helper starts", 5, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<unsigned> asked_beyond{0};
    Worker_faults faults;
    faults.refuse_start = [&](unsigned worker) {
      if (worker > c.first_refused) ++asked_beyond;
      return worker >= c.first_refused;
    };
    const Faults_in_place in_place(faults);
    const std::string said = "could start only " + std::to_string(c.started) + " of " + std::to_string(c.wanted) +
                             " workers; using " + std::to_string(c.started) + "\n";
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      std::atomic<unsigned> ran{0};
      std::atomic<unsigned> units{0};
      std::atomic<unsigned> counted{0};
      Captured_console console;
      run_workers(c.wanted, [&](Worker& worker) {
        ++ran;
        counted = worker.count();
        // The work is all done, by those who started.
        while (units < 1000 && worker.next_unit()) ++units;
      });
      EXPECT_EQ(ran, c.started);
      EXPECT_EQ(counted, c.started);
      EXPECT_GE(units, 1000u);
      // Said once; later runs ask for no more than started.
      EXPECT_EQ(console.err(), run == 0 ? said : "");
    }
    EXPECT_EQ(asked_beyond, 0u);
  }
  // A new run asks for all it wants again.
  std::atomic<unsigned> ran{0};
  Captured_console console;
  run_workers(6, [&](Worker&) { ++ran; });
  EXPECT_EQ(ran, 6u);
  EXPECT_EQ(console.err(), "");
}

}  // namespace
