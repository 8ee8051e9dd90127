// Running one job on several workers at once: the scan, the digests and the
// one reader share this runner. The calling thread is one of the workers, so
// a run always has one, however few threads the system lets the process
// start. A failure on any worker ends the run as it would end a run on the
// calling thread alone: the other workers stop at their next unit of work (a
// directory, a file), and once all have returned the failure is thrown again
// on the calling thread.
#pragma once

#include <cstddef>
#include <functional>

struct Worker_run;

// One worker of a run, as its job sees it.
class Worker {
 public:
  Worker(Worker_run& run, unsigned index) : run_(run), index_(index) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // 0 on the calling thread, the others from 1 on.
  unsigned index() const { return index_; }
  // The workers of the run: the calling thread and every thread that could
  // start. Fixed before any worker's job begins.
  unsigned count() const;
  // Asked as the worker turns to its next unit of work: false once another
  // worker has failed, and the job is then to return.
  bool next_unit();

 private:
  Worker_run& run_;
  const unsigned index_;
};

// Whether the helper threads of a run share the process's table of open
// descriptors. A job each of whose workers opens, uses and closes its own
// gives every helper a table of its own (where the system has one), so that
// many threads opening and closing files contend for no lock in the kernel;
// the calling thread keeps the process's table, then its alone. A helper's
// table holds only the standard streams of the process's and what the job
// opens on that helper, which is closed as the job ends: such a job uses no
// other descriptor.
enum class Descriptor_tables { shared, one_per_helper };

// Runs `job` on up to `wanted` workers at once (at least one, the calling
// thread) and returns once every worker has returned. When a job throws, the
// run stops: next_unit() gives false on every worker, and `on_stop`, when
// given, is called once (on the failing worker's thread) so that a job whose
// workers wait for work under a lock of its own can wake them; once all have
// returned, the first exception is thrown again here.
//
// The helpers are threads kept between runs of the same kind of table,
// parked until the next one; a job on a worker of such a run (or beside it)
// starts threads of its own.
//
// When the system refuses a thread, the run goes on with the workers that
// started (once the kept threads, parked, have made room). Standard error
// says so once, `could start only M of N workers; using M` (M counting the
// calling thread), and later runs ask for no more than M.
void run_workers(unsigned wanted, const std::function<void(Worker&)>& job, const std::function<void()>& on_stop = {},
                 Descriptor_tables tables = Descriptor_tables::shared);

// How many records a part of a job over the index's records takes: enough
// that taking a part costs nothing beside its work, few enough that an index
// of some tens of thousands of records keeps every worker busy.
inline constexpr std::size_t records_a_part = 4096;

// Calls `each(part)` once for every part from 0 to `parts` - 1, on up to
// `wanted` workers (no more than there are parts: one part runs on the
// calling thread alone), each taking the next part not yet taken; returns
// once all are done. A part that throws stops the run as a failing job does.
void for_each_part(unsigned wanted, std::size_t parts, const std::function<void(std::size_t part)>& each);

// The ranges of `range_size` items that `count` items make, the last one
// maybe shorter.
std::size_t range_count(std::size_t count, std::size_t range_size);
// Calls `each(range, begin, end)` for every such range of the items from 0 to
// `count` - 1, as for_each_part calls a part.
void for_each_range(unsigned wanted, std::size_t count, std::size_t range_size,
                    const std::function<void(std::size_t range, std::size_t begin, std::size_t end)>& each);

// Ends the helper threads kept between runs, so that the process has no
// thread but the calling one: for a process about to fork, whose child would
// find none of them. The next run that wants them starts them again; for no
// run going on.
void end_kept_helpers();

// Forgets what earlier runs found of the threads the system lets the process
// start: the next shortfall is said again, and no run is held to it. Each run
// of the pipeline starts with it.
void forget_thread_shortfall();

// Faults a test puts into the runs of its own process; none in the program.
struct Worker_faults {
  // Called by next_unit() on worker `worker` as it turns to a unit; may
  // throw, as the unit's work could.
  std::function<void(unsigned worker)> at_unit;
  // Whether the thread of worker `worker` (from 1 on) fails to start, as
  // when the system refuses a thread.
  std::function<bool(unsigned worker)> refuse_start;
};
// Set by a test around its runs, while no run is going on; left null, a unit
// costs the runner one test of it.
inline const Worker_faults* worker_faults = nullptr;
