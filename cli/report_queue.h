// Touch-state reports on their way from a reading thread to the main thread, which may be
// slow to take them (its output blocks when nobody reads it). The list is bounded: at the
// bound the newest report takes the last waiting one's place, so the states coalesce,
// memory stays flat and the latest state always arrives.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace qztool {

class ReportQueue {
 public:
  explicit ReportQueue(size_t bound) : bound_(bound ? bound : 1) {}

  // Adds a report; true when the taker must be woken (nothing was waiting to be taken).
  bool push(uint8_t report) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.size() >= bound_)
      pending_.back() = report;
    else
      pending_.push_back(report);
    const bool wake = !woken_;
    woken_ = true;
    return wake;
  }

  // Everything waiting, oldest first; the next push wakes the taker again.
  std::deque<uint8_t> take() {
    std::deque<uint8_t> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(pending_);
    woken_ = false;
    return taken;
  }

 private:
  const size_t bound_;
  std::mutex mutex_;
  std::deque<uint8_t> pending_;
  bool woken_ = false;
};

}  // namespace qztool
