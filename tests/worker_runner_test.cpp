// The worker runner: which threads run a job, how a failure on one worker
// ends the run, and what a run does with the threads the system refuses.
#include "worker_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "digest_engine.h"
#include "file_digests.h"
#include "platform/platform.h"
#include "support/node_tree.h"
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

// The helper threads of a run, each job recording where it ran: by the
// kernel's thread ids, which a new thread does not take from one that ended
// as it may take its thread::id.
struct Run_threads {
  std::mutex mutex;
  std::set<pid_t> helpers;
  unsigned ran = 0;

  void record(const Worker& worker) {
    const std::lock_guard<std::mutex> lock(mutex);
    ++ran;
    if (worker.index() != 0) helpers.insert(gettid());
  }
};

// How many helper threads two runs had in common.
std::size_t threads_in_common(const Run_threads& a, const Run_threads& b) {
  std::vector<pid_t> common;
  std::set_intersection(a.helpers.begin(), a.helpers.end(), b.helpers.begin(), b.helpers.end(),
                        std::back_inserter(common));
  return common.size();
}

TEST(WorkerRunner, JobsThatShareTheTableRunOnKeptThreadsAndOthersOnThreadsOfTheirOwn) {
  Run_threads first;
  run_workers(5, [&](Worker& worker) { first.record(worker); });
  ASSERT_EQ(first.ran, 5u);
  ASSERT_EQ(first.helpers.size(), 4u);

  // A later run takes the same threads, fewer of them or more.
  for (const unsigned wanted : {3u, 5u, 7u}) {
    SCOPED_TRACE(wanted);
    Run_threads again;
    run_workers(wanted, [&](Worker& worker) { again.record(worker); });
    EXPECT_EQ(again.ran, wanted);
    EXPECT_EQ(again.helpers.size(), wanted - 1);
    EXPECT_EQ(threads_in_common(first, again), std::min(wanted - 1, 4u));
  }

  // A failure ends its run, and the kept threads serve the next one.
  EXPECT_THROW(run_workers(5,
                           [](Worker& worker) {
                             if (worker.index() == 2) throw std::runtime_error("injected");
                           }),
               std::runtime_error);
  Run_threads after_failure;
  run_workers(5, [&](Worker& worker) { after_failure.record(worker); });
  EXPECT_EQ(after_failure.ran, 5u);
  EXPECT_EQ(after_failure.helpers, first.helpers);

  // Jobs that keep to their own descriptors have kept threads of their
  // own, which later such jobs take.
  Run_threads own;
  run_workers(
      5, [&](Worker& worker) { own.record(worker); }, {}, Descriptor_tables::one_per_helper);
  EXPECT_EQ(own.ran, 5u);
  EXPECT_EQ(threads_in_common(first, own), 0u);
  Run_threads own_again;
  run_workers(
      4, [&](Worker& worker) { own_again.record(worker); }, {}, Descriptor_tables::one_per_helper);
  EXPECT_EQ(own_again.ran, 4u);
  EXPECT_EQ(threads_in_common(own, own_again), 3u);
  EXPECT_EQ(threads_in_common(first, own_again), 0u);

  // Once the kept threads are ended, the next runs start and keep new ones,
  // which take part in their own runs only.
  end_kept_helpers();
  Run_threads own_fresh;
  run_workers(
      4, [&](Worker& worker) { own_fresh.record(worker); }, {}, Descriptor_tables::one_per_helper);
  EXPECT_EQ(own_fresh.ran, 4u);
  EXPECT_EQ(threads_in_common(own, own_fresh), 0u);
  for (const unsigned wanted : {3u, 6u}) {
    SCOPED_TRACE(wanted);
    Run_threads fresh;
    run_workers(wanted, [&](Worker& worker) { fresh.record(worker); });
    EXPECT_EQ(fresh.ran, wanted);
    EXPECT_EQ(fresh.helpers.size(), wanted - 1);
    EXPECT_EQ(threads_in_common(first, fresh), 0u);
  }
}

TEST(WorkerRunner, JobsOneAfterAnotherRunOnceOnEveryWorkerWhetherTheHelpersWaitAwakeOrAsleep) {
  // Kept helpers wait for the next job awake for a while, then asleep, and
  // awake only where each has a processor of its own: jobs straight after
  // one another, after pauses longer than that while, and of more workers
  // than processors take each way. A job started twice on a helper, or one
  // a helper never saw, shows in the counts (or hangs the run).
  const unsigned most = platform::processor_count() + 3;
  for (const Descriptor_tables tables : {Descriptor_tables::shared, Descriptor_tables::one_per_helper}) {
    SCOPED_TRACE(tables == Descriptor_tables::shared ? "one table" : "a table per helper");
    for (unsigned job = 0; job < 600; ++job) {
      const unsigned wanted = 2 + job % (most - 1);
      std::vector<std::atomic<unsigned>> ran(wanted);
      std::atomic<unsigned> count_seen{0};
      run_workers(
          wanted,
          [&](Worker& worker) {
            ++ran[worker.index()];
            if (worker.count() == wanted) ++count_seen;
          },
          {}, tables);
      ASSERT_TRUE(std::all_of(ran.begin(), ran.end(), [](const auto& times) { return times == 1; })) << job;
      ASSERT_EQ(count_seen, wanted) << job;
      if (job % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

TEST(WorkerRunner, AJobOfAWorkerRunsItsOwnJobsToTheEnd) {
  // Each worker of the outer run runs an inner one while the others are
  // still at theirs: the kept threads are the outer run's, so the inner
  // runs start threads of their own.
  std::atomic<unsigned> inner{0};
  std::atomic<unsigned> outer{0};
  run_workers(4, [&](Worker&) {
    ++outer;
    for_each_part(3, 30, [&](std::size_t) { ++inner; });
  });
  EXPECT_EQ(outer, 4u);
  EXPECT_EQ(inner, 4u * 30u);
}

TEST(WorkerRunner, EachPartIsTakenOnceWhateverTheWorkersAndAThrowingPartReachesTheCaller) {
  struct Case {
    unsigned workers;
    std::size_t parts;
  };
  for (const Case& c : {Case{1, 0}, Case{1, 7}, Case{4, 1}, Case{4, 3}, Case{3, 1000}}) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.parts << " parts");
    std::vector<std::atomic<unsigned>> taken(c.parts);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    for_each_part(c.workers, c.parts, [&](std::size_t part) {
      ++taken[part];
      const std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    EXPECT_TRUE(std::all_of(taken.begin(), taken.end(), [](const auto& times) { return times == 1; }));
    EXPECT_LE(threads.size(), std::min<std::size_t>(c.workers, std::max<std::size_t>(c.parts, 1)));
  }

  std::atomic<std::size_t> after_failure{0};
  EXPECT_THROW(for_each_part(3, 100000,
                             [&](std::size_t part) {
                               if (part == 10) throw std::runtime_error("injected");
                               if (part > 10) ++after_failure;
                             }),
               std::runtime_error);
  // The others stop at their next part, long before the last.
  EXPECT_LT(after_failure.load(), 99989u);

  // Ranges of items: each item once, in the range its place gives.
  for (const std::size_t count :
       {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{17}, std::size_t{1000}}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<unsigned>> covered(count);
    std::atomic<bool> misplaced{false};
    for_each_range(4, count, 16, [&](std::size_t range, std::size_t begin, std::size_t end) {
      if (begin != range * 16 || end - begin > 16 || end > count || (end - begin < 16 && end != count))
        misplaced = true;
      for (std::size_t i = begin; i < end; ++i) ++covered[i];
    });
    EXPECT_EQ(range_count(count, 16), (count + 15) / 16);
    EXPECT_FALSE(misplaced);
    EXPECT_TRUE(std::all_of(covered.begin(), covered.end(), [](const auto& times) { return times == 1; }));
  }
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

// The inode that descriptor `fd` of the calling thread's table holds open;
// 0 when it holds none.
ino_t inode_of(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 ? status.st_ino : 0;
}

TEST(WorkerRunner, HelpersOfAJobThatKeepsToItsOwnDescriptorsHoldThemInTablesOfTheirOwn) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "under ThreadSanitizer every thread shares the process's table";
#endif
  Temp_dir dir;
  dir.write("before", "");
  dir.write("helper", "");
  struct stat helper {};
  ASSERT_EQ(stat((dir / "helper").c_str(), &helper), 0);
  const int before = open((dir / "before").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(before, 0);
  const ino_t before_inode = inode_of(before);
  const ino_t stderr_inode = inode_of(2);
  for (const Descriptor_tables tables : {Descriptor_tables::shared, Descriptor_tables::one_per_helper}) {
    const bool own = tables == Descriptor_tables::one_per_helper;
    SCOPED_TRACE(own ? "a table per helper" : "one table");
    // Twice, so that the second run's helpers are the first's, kept: each
    // helper leaves the file it opened open, and looks for what the one
    // before it left.
    std::vector<int> left_open;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      std::mutex mutex;
      std::vector<int> opened;
      std::atomic<unsigned> saw_before{0};
      std::atomic<unsigned> saw_stderr{0};
      std::atomic<unsigned> saw_left_open{0};
      run_workers(
          4,
          [&](Worker& worker) {
            if (inode_of(before) == before_inode) ++saw_before;
            if (inode_of(2) == stderr_inode) ++saw_stderr;
            if (worker.index() == 0) return;
            for (const int fd : left_open) saw_left_open += inode_of(fd) == helper.st_ino ? 1 : 0;
            const int fd = open((dir / "helper").c_str(), O_RDONLY | O_CLOEXEC);
            const std::lock_guard<std::mutex> lock(mutex);
            opened.push_back(fd);
          },
          {}, tables);
      // What the calling thread holds open is open to every worker of one
      // table; of tables of their own, to the calling thread alone, and the
      // standard streams to all.
      EXPECT_EQ(saw_before, own ? 1u : 4u);
      EXPECT_EQ(saw_stderr, 4u);
      // What a helper left open in a table of its own was closed as its job
      // ended; in the one table, it is open until closed.
      EXPECT_EQ(saw_left_open, own ? 0u : left_open.size() * 3);
      ASSERT_EQ(opened.size(), 3u);
      for (const int fd : opened) {
        ASSERT_GE(fd, 0);
        EXPECT_EQ(inode_of(fd) == helper.st_ino, !own) << fd;
      }
      for (const int fd : left_open) {
        if (!own) close(fd);
      }
      left_open = opened;
    }
    for (const int fd : left_open) {
      if (!own) close(fd);
    }
  }
  EXPECT_EQ(inode_of(before), before_inode);
  close(before);
}

// Faults that make the `fail_at`th unit begun on any worker (from 1) throw.
struct Failing_unit {
  explicit Failing_unit(unsigned fail_at) {
    faults.at_unit = [this, fail_at](unsigned) {
      if (++units == fail_at) throw std::runtime_error("unit " + std::to_string(fail_at) + " failed");
    };
  }
  Worker_faults faults;
  std::atomic<unsigned> units{0};
};

// The lines of `text`, each with its line break.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

// Whether `part` is the first lines of `whole`.
bool first_lines_of(const std::string& part, const std::string& whole) {
  return whole.compare(0, part.size(), part) == 0 && (part.empty() || part.back() == '\n');
}

// A scan of `start` on `workers` workers under `faults`: what it said, and
// whether it ended in a failure.
struct Scan_outcome {
  std::string said;
  bool failed = false;
};
Scan_outcome scan_under(const std::string& start, unsigned workers, const Worker_faults& faults) {
  const Faults_in_place in_place(faults);
  Index index;
  Node* const dir = new Node(&index.root(), start);
  index.root().add_child(dir);
  Captured_console console;
  Scan_outcome outcome;
  try {
    scan_tree(*dir, workers);
  } catch (const std::runtime_error&) {
    outcome.failed = true;
  }
  outcome.said = console.err();
  return outcome;
}

// The directories below `start` (with it) in the order one worker lists
// them: depth first, each directory's subdirectories in listing order.
std::vector<std::string> listing_order(const std::string& start) {
  std::vector<std::string> order;
  std::vector<std::string> pending{start};
  while (!pending.empty()) {
    const std::string dir = pending.back();
    pending.pop_back();
    order.push_back(dir);
    std::vector<std::string> subdirs;
    std::error_code error;
    for (auto entry = std::filesystem::directory_iterator(dir, error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
      if (entry->is_directory() && !entry->is_symlink())
        subdirs.push_back(dir + entry->path().filename().string() + "/");
    }
    pending.insert(pending.end(), subdirs.rbegin(), subdirs.rend());
  }
  return order;
}

TEST(WorkerRunnerScan, AFailingWorkerEndsTheScanAfterWhatOneWorkerWouldHaveSaidBeforeIt) {
  Temp_dir dir;
  for (int a = 0; a < 4; ++a) {
    const std::string d = "d" + std::to_string(a) + "/";
    dir.write(d + "f", "x");
    for (int b = 0; b < 2; ++b) dir.write(d + "e" + std::to_string(b) + "/f", "x");
    dir.make_dir(d + "locked");
  }
  dir.make_dir("locked");
  open_to_everyone(dir);
  for (const char* locked : {"locked", "d0/locked", "d1/locked", "d2/locked", "d3/locked"}) {
    ASSERT_EQ(chmod((dir / locked).c_str(), 0), 0);
  }
  EXPECT_TRUE(passes_as_unprivileged([&] {
    const std::vector<std::string> order = listing_order(dir.path());
    ASSERT_EQ(order.size(), 18u);
    const std::string all_said = scan_under(dir.path(), 1, Worker_faults()).said;
    EXPECT_EQ(std::count(all_said.begin(), all_said.end(), '\n'), 5) << all_said;
    // One worker failing at each directory in turn has said what the
    // listings of the directories before it said.
    std::string said_before;
    for (unsigned unit = 1; unit <= order.size() + 1; ++unit) {
      SCOPED_TRACE(unit);
      const Failing_unit failing(unit);
      const Scan_outcome outcome = scan_under(dir.path(), 1, failing.faults);
      EXPECT_EQ(outcome.failed, unit <= order.size());
      EXPECT_EQ(outcome.said, said_before);
      if (unit > order.size()) break;
      const std::string& listed = order[unit - 1];
      if (listed.find("locked") != std::string::npos) {
        said_before += "opendir() failed for " + listed + ": Permission denied\n";
      }
    }
    EXPECT_EQ(said_before, all_said);
    // Several workers: what was said before the failure comes in order.
    for (unsigned unit : {1u, 5u, 9u, 14u}) {
      SCOPED_TRACE(unit);
      const Failing_unit failing(unit);
      const Scan_outcome outcome = scan_under(dir.path(), 4, failing.faults);
      EXPECT_TRUE(outcome.failed);
      EXPECT_TRUE(first_lines_of(outcome.said, all_said)) << outcome.said;
    }
  }));
}

// A scanned tree whose digests fail in several places (files and a whole
// directory gone since the scan), and its files in the order of a pass.
struct Failing_digests {
  Temp_dir dir;
  Index index;
  std::vector<Node*> files;

  Failing_digests() {
    const std::string content = random_bytes(2000, 3);
    for (const char* name : {"a/1", "a/2", "a/3", "gone/x/1", "gone/x/2", "gone/y/1", "b/1", "b/2", "c/1", "d/1", "d/2",
                             "d/e/1", "d/e/2", "f/1"}) {
      dir.write(std::string("S/") + name, content);
    }
    add_starting_dir(index, dir / "S/");
    std::filesystem::remove_all(dir / "S/gone");
    for (const char* name : {"a/2", "c/1", "d/2", "d/e/1", "f/1"}) {
      std::filesystem::remove(dir / (std::string("S/") + name));
    }
    for (Node* node : nodes_of(index.root())) {
      if (!node->is_dir) files.push_back(node);
    }
  }

  // The partial digests of every file on `workers` workers, under `faults`,
  // from no digest: what was said, and whether it ended in a failure.
  struct Outcome {
    std::string said;
    bool failed = false;
  };
  Outcome digest_under(unsigned workers, bool one_reader, const Worker_faults& faults) {
    for (Node* node : nodes_of(index.root())) node->left_out = false;
    const Digest_settings settings{workers, Memo_use{false, false, 0}, one_reader};
    const Faults_in_place in_place(faults);
    Captured_console console;
    Outcome outcome;
    try {
      Pass_keys<Digest> pass(files.size());
      compute_file_digests(files, Digest_kind::partial, "partial digests", settings, pass);
    } catch (const std::runtime_error&) {
      outcome.failed = true;
    }
    outcome.said = console.err();
    return outcome;
  }

  // The work item (a run of files of one directory) of each file.
  std::vector<std::size_t> items() const {
    std::vector<std::size_t> item_of;
    for (std::size_t i = 0; i < files.size(); ++i) {
      item_of.push_back(i == 0 ? 0 : item_of.back() + (files[i]->parent != files[i - 1]->parent ? 1 : 0));
    }
    return item_of;
  }

  // The item a line of `said` tells of: the file's, or for a directory, the
  // first item of a file below it.
  std::size_t item_of_line(const std::string& line) const {
    const std::vector<std::size_t> item_of = items();
    // Paths in a line stand after a space, and before a colon, a space or
    // the line's end.
    auto tells_of = [&](const std::string& path) {
      const std::string spaced = std::string(1, ' ').append(path);
      for (std::size_t at = line.find(spaced); at != std::string::npos; at = line.find(spaced, at + 1)) {
        const std::size_t end = at + spaced.size();
        if (end == line.size() || line[end] == ':' || line[end] == ' ' || line[end] == '\n') return true;
      }
      return false;
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
      for (const Node* above = files[i]->parent; above != nullptr; above = above->parent) {
        if (tells_of(above->dir_name())) return item_of[i];
      }
      if (tells_of(files[i]->get_full_name())) return item_of[i];
    }
    ADD_FAILURE() << "no file or directory of the pass in: " << line;
    return 0;
  }
};

TEST(WorkerRunnerDigests, AFailingWorkerEndsThePassAfterTheItemsBeforeItAreSaid) {
  Failing_digests tree;
  const std::vector<std::size_t> item_of = tree.items();
  for (const bool one_reader : {false, true}) {
    SCOPED_TRACE(one_reader ? "one reader" : "every worker reads");
    const std::string all_said = tree.digest_under(1, one_reader, Worker_faults()).said;
    EXPECT_EQ(lines_of(all_said).size(), 6u) << all_said;
    if (!one_reader) {
      // One worker failing at each file in turn has said what the items
      // before that file's said.
      for (unsigned unit = 1; unit <= tree.files.size() + 1; ++unit) {
        SCOPED_TRACE(unit);
        const Failing_unit failing(unit);
        const auto outcome = tree.digest_under(1, one_reader, failing.faults);
        EXPECT_EQ(outcome.failed, unit <= tree.files.size());
        std::string expected;
        for (const std::string& line : lines_of(all_said)) {
          if (unit > tree.files.size() || tree.item_of_line(line) < item_of[unit - 1]) expected += line;
        }
        EXPECT_EQ(outcome.said, expected);
      }
    }
    // Several workers (and the one reader): what was said comes in order,
    // up to the failure.
    for (const unsigned workers : {1u, 3u}) {
      for (unsigned unit = 1; unit <= tree.files.size() + 4; unit += 3) {
        SCOPED_TRACE(std::to_string(workers) + " workers, failing at unit " + std::to_string(unit));
        const Failing_unit failing(unit);
        const auto outcome = tree.digest_under(workers, one_reader, failing.faults);
        EXPECT_EQ(outcome.failed, unit <= failing.units);
        EXPECT_TRUE(first_lines_of(outcome.said, all_said)) << outcome.said;
        if (!outcome.failed) {
          EXPECT_EQ(outcome.said, all_said);
        }
      }
    }
  }
}

// A scan of `start` on `workers` workers under `faults`: every node with
// its size, in the order of the tree, and what the scan said.
std::string scanned_shape(const std::string& start, unsigned workers, const Worker_faults& faults, std::string& said) {
  const Faults_in_place in_place(faults);
  Index index;
  Node* const dir = new Node(&index.root(), start);
  index.root().add_child(dir);
  Captured_console console;
  EXPECT_TRUE(scan_tree(*dir, workers));
  said = console.err();
  std::string shape;
  for (const Node* node : nodes_of(index.root())) {
    shape += node->get_full_name() + " " + std::to_string(node->size) + "\n";
  }
  return shape;
}

// Refuses every helper thread from `first` on.
Worker_faults refusing_from(unsigned first) {
  Worker_faults faults;
  faults.refuse_start = [first](unsigned worker) { return worker >= first; };
  return faults;
}

TEST(WorkerRunnerScan, ThreadsThatCannotStartLeaveTheScanToThoseThatDid) {
  Temp_dir dir;
  for (int a = 0; a < 5; ++a) {
    for (int b = 0; b < 4; ++b) {
      char name[32];
      std::snprintf(name, sizeof name, "d%d/e%d/f", a, b);
      dir.write(name, random_bytes(static_cast<std::size_t>(100 + a), 1));
    }
  }
  dir.write("d2/.hidden/f", "x");
  std::string one_said;
  const std::string one = scanned_shape(dir.path(), 1, Worker_faults(), one_said);
  EXPECT_EQ(lines_of(one).size(), 1 + 1 + 5 + 20 + 20u);
  struct Case {
    unsigned workers;
    unsigned first_refused;
    const char* said;
  };
  const Case cases[] = {
      {6, 2, "could start only 2 of 6 workers; using 2\n"},
      {4, 1, "could start only 1 of 4 workers; using 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    std::string said;
    EXPECT_EQ(scanned_shape(dir.path(), c.workers, refusing_from(c.first_refused), said), one);
    EXPECT_EQ(said, c.said + one_said);
  }
}

TEST(WorkerRunnerDigests, AOneReaderLeftAloneReadsAndDigestsEverythingItself) {
  // Files that fill the reader's buffers, and more small files than it may
  // hold open at once, so that the reader alone must digest what it holds
  // to go on.
  Temp_dir dir;
  for (int file = 0; file < 3; ++file) {
    const std::string large = random_bytes(12 * one_reader_read_size + 17 * static_cast<std::size_t>(file), 7);
    dir.write("S/large" + std::to_string(file), large);
    dir.write("S/copy/large" + std::to_string(file), large);
  }
  for (int file = 0; file < 120; ++file) {
    dir.write("S/small/" + std::to_string(file), random_bytes(3000, static_cast<unsigned>(file % 60)));
  }
  dir.write("S/unread/f", random_bytes(3000, 1));
  Index index;
  add_starting_dir(index, dir / "S/");
  std::filesystem::remove(dir / "S/unread/f");
  std::vector<Node*> files;
  for (Node* node : nodes_of(index.root())) {
    if (!node->is_dir) files.push_back(node);
  }
  auto digest = [&](unsigned workers, bool one_reader, const Worker_faults& faults, std::string& said) {
    for (Node* node : nodes_of(index.root())) node->left_out = false;
    const Digest_settings settings{workers, Memo_use{false, false, 0}, one_reader};
    const Faults_in_place in_place(faults);
    Captured_console console;
    Pass_keys<Digest> pass(files.size());
    compute_file_digests(files, Digest_kind::full, "full digests", settings, pass);
    said = console.err();
    std::string digests;
    for (std::size_t i = 0; i < files.size(); ++i) {
      digests += files[i]->get_full_name() + " " + (pass.has[i] ? digest_text(pass.keys[i]) : std::string()) + "\n";
    }
    return digests;
  };
  std::string every_said;
  const std::string every = digest(4, false, Worker_faults(), every_said);
  EXPECT_EQ(every.find("  \n"), std::string::npos);
  EXPECT_EQ(lines_of(every_said).size(), 1u) << every_said;
  for (const unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    std::string said;
    EXPECT_EQ(digest(workers, true, refusing_from(1), said), every);
    // With four, the workers that take the memos fall short first; with
    // one, the reader and its worker, once the memos are said.
    if (workers == 1) {
      EXPECT_EQ(said, every_said + "could start only 1 of 2 workers; using 1\n");
    } else {
      EXPECT_EQ(said, "could start only 1 of 4 workers; using 1\n" + every_said);
    }
  }
}

TEST(WorkerRunnerEndToEnd, RunningOutOfMemoryOnAnyWorkerEndsTheRunWithTheOutOfMemoryLine) {
  if (under_wine()) GTEST_SKIP() << "prlimit limits the native program";
  // Thousands of nodes with long names, many files to digest.
  Temp_dir dir;
  const std::string long_part(150, 'x');
  for (int d = 0; d < 400; ++d) {
    for (int f = 0; f < 10; ++f) {
      char name[64];
      std::snprintf(name, sizeof name, "t/d%d/e%d/file-%03d-", d % 20, d, f);
      dir.write(name + long_part, std::string(static_cast<std::size_t>(1000 + f * 10), static_cast<char>('a' + d % 7)));
    }
  }
  // The lowest limit, in coarse steps, that lets the run finish with
  // nothing to say (a limit just above the least to start fails even to
  // list the tree); then, in fine steps below it, every run that began its
  // scan and did not finish ran out of memory on some worker, and said so.
  const auto run_under = [&](std::uint64_t limit) {
    return run_twinseek_under({"prlimit", "--as=" + std::to_string(limit)}, {"-j", "4", "--memo", "off", "t"},
                              dir.path());
  };
  constexpr std::uint64_t coarse = 4000000;
  constexpr std::uint64_t fine = 100000;
  std::uint64_t finishes_at = 0;
  for (std::uint64_t limit = coarse; limit <= 100 * coarse && finishes_at == 0; limit += coarse) {
    const Run_result run = run_under(limit);
    if (run.status == 0 && run.err.empty()) finishes_at = limit;
  }
  ASSERT_NE(finishes_at, 0u);
  unsigned out_of_memory = 0;
  for (std::uint64_t limit = finishes_at - coarse; limit < finishes_at; limit += fine) {
    SCOPED_TRACE(limit);
    const Run_result run = run_under(limit);
    if (run.status == 0 || run.out.find("(Stage 1/3) Scanning file tree\n") == std::string::npos) continue;
    ++out_of_memory;
    EXPECT_EQ(run.status, 1);
    static const std::string last_line = "bad_alloc caught: std::bad_alloc (out of memory)\n";
    EXPECT_TRUE(run.err.size() >= last_line.size() &&
                run.err.compare(run.err.size() - last_line.size(), last_line.size(), last_line) == 0)
        << run.err;
    EXPECT_EQ(run.out.find("Results saved"), std::string::npos);
  }
  if (out_of_memory == 0) GTEST_SKIP() << "no limit of address space let the run begin its scan and not finish";
}

TEST(WorkerRunnerEndToEnd, ThreadsTheSystemRefusesLeaveTheRunToThoseThatStarted) {
  if (under_wine()) GTEST_SKIP() << "prlimit limits the native program";
  Temp_dir dir;
  for (int d = 0; d < 30; ++d) {
    for (int f = 0; f < 4; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "t/d%d/f%d", d, f);
      dir.write(name, random_bytes(2000, static_cast<unsigned>((d * 4 + f) % 50)));
    }
  }
  open_to_everyone(dir);
  const Run_result one = run_twinseek_under(unprivileged(), {"-j", "1", "--memo", "off", "t"}, dir.path());
  ASSERT_EQ(one.status, 0);
  ASSERT_EQ(one.err, "");
  const std::string report = read_file(dir / "twinseek_results.txt");
  // The user may run 20 processes and threads at once, the ones it runs
  // already among them; open files are plenty for 64 workers.
  std::vector<std::string> wrapper{"prlimit", "--nofile=8192:8192", "--"};
  const std::vector<std::string> as_nobody = unprivileged();
  wrapper.insert(wrapper.end(), as_nobody.begin(), as_nobody.end());
  wrapper.insert(wrapper.end(), {"prlimit", "--nproc=20", "--"});
  for (const char* reader : {"one", "all"}) {
    SCOPED_TRACE(reader);
    const Run_result many =
        run_twinseek_under(wrapper, {"-j", "64", "--memo", "off", "--reader", reader, "t"}, dir.path());
    EXPECT_EQ(many.status, 0);
    static const std::regex said(R"(^could start only (\d+) of 64 workers; using \1\n$)");
    EXPECT_TRUE(std::regex_match(many.err, said)) << many.err;
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(read_file(dir / "twinseek_results.txt"), report);
  }
}

}  // namespace
