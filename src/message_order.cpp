#include "message_order.h"

void Streamed_order::done(std::size_t place, native_string said) {
  TWS_ASSERT(place < places_.size());
  places_[place].said = std::move(said);
  places_[place].done.store(true);
  // Sequentially consistent throughout: a worker that finds another printing
  // set its place done before it looked, and the printer looks at the next
  // place again after it stops, so that no finished place is left unprinted.
  while (!printing_.exchange(true)) {
    std::size_t next = printed_.load();
    for (; next < places_.size() && places_[next].done.load(); ++next) {
      const native_string also = also_due_ ? also_due_(next) : native_string();
      const native_string place_said = std::move(places_[next].said);
      if (!also.empty() || !place_said.empty()) out_ << also << place_said << std::flush;
    }
    printed_.store(next);
    printing_.store(false);
    if (next == places_.size() || !places_[next].done.load()) return;
  }
}
