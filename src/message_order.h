// The run's one way of ordering what its workers say: each message is kept
// under the place where one worker going through the same work in order
// would have said it, and printed in the order of the places. The scan's
// places are directories in depth-first order, the digests' the work items of
// a pass, the one reader's the files of a pass.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "diagnostics.h"

// Messages by place, of any ordered type. Thread-safe.
template <typename Place>
class Message_order {
 public:
  // Keeps what `place` said (nothing when it said nothing).
  void keep(const Place& place, native_string said) {
    if (said.empty()) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    kept_[place] += said;
  }

  // Prints, in the order of the places, what every place before `limit`
  // said, once each; all of it without a limit.
  void print(native_ostream& out, const Place* limit = nullptr) {
    std::map<Place, native_string> due;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto end = limit != nullptr ? kept_.lower_bound(*limit) : kept_.end();
      due.insert(std::make_move_iterator(kept_.begin()), std::make_move_iterator(end));
      kept_.erase(kept_.begin(), end);
    }
    for (const auto& [place, said] : due) out << said << std::flush;
  }

 private:
  std::mutex mutex_;
  std::map<Place, native_string> kept_;
};

// Places numbered from 0 that finish in any order, each printed as soon as
// every place before it has finished: what a pass of many items says comes
// out as it goes, in the order of the items. Thread-safe.
class Streamed_order {
 public:
  // For places 0 to `places` - 1. `also_due(place)` gives what else is said
  // at a place when it is printed, ahead of what it said itself.
  Streamed_order(native_ostream& out, std::size_t places, std::function<native_string(std::size_t)> also_due = {})
      : out_(out), also_due_(std::move(also_due)), places_(places) {}

  // Place `place` is done, having said `said`; prints every place now due.
  void done(std::size_t place, native_string said);

 private:
  struct Place {
    native_string said;
    // Set once `said` is in place.
    std::atomic<bool> done{false};
  };

  native_ostream& out_;
  const std::function<native_string(std::size_t)> also_due_;
  // A slot for each place: a worker that finishes one takes no lock and
  // allocates nothing, where the workers of a pass finish thousands.
  std::vector<Place> places_;
  // The places before this one are printed; only the printing worker moves it.
  std::atomic<std::size_t> printed_{0};
  // A worker is printing: one that finishes a place meanwhile leaves it to
  // that one, which looks again once it stops.
  std::atomic<bool> printing_{false};
};
