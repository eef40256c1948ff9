// The user-interface thread's queue of a test: threads of the code under test post, the
// test's own loop runs what was posted, in order.
#pragma once
#include <deque>
#include <functional>
#include <mutex>

#include "core/toolkit_core.h"

namespace qztest {

class QueueDispatcher : public qz::toolkit::Dispatcher {
 public:
  void post(std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(fn));
  }
  size_t pending() {
    std::lock_guard<std::mutex> l(mu_);
    return queue_.size();
  }
  // Runs until the queue is empty, also what the functions post themselves.
  void runAll() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace qztest
