/*
 * Prints what numbered places said in the order of their numbers, with one thread printing at a
 * time and the lock released while it writes.
 */
#include "message_order.h"

void Streamed_order::done(std::size_t place, native_string said) {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.emplace(place, std::move(said));
  if (printing_) return;
  printing_ = true;
  // If place 2 finishes before place 1, the loop stops after 0 and leaves 2 in the map.
  for (auto next = done_.begin(); next != done_.end() && next->first == printed_; next = done_.begin()) {
    const native_string place_said = std::move(next->second);
    done_.erase(next);
    const std::size_t printing = printed_++;
    lock.unlock();
    const native_string also = also_due_ ? also_due_(printing) : native_string();
    if (!also.empty() || !place_said.empty()) out_ << also << place_said << std::flush;
    lock.lock();
  }
  printing_ = false;
}
