// The tray program's worker: one thread that runs device work in order, so the
// user-interface thread never waits on a controller.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/toolkit_core.h"

namespace qz::toolkit {

class ThreadWorker final : public Worker {
 public:
  ThreadWorker() = default;
  ThreadWorker(const ThreadWorker&) = delete;
  ThreadWorker& operator=(const ThreadWorker&) = delete;
  // Ends after the jobs already handed over.
  ~ThreadWorker() override;

  void run(std::function<void()> job) override;
  void wait() override;

 private:
  void loop();

  std::mutex m_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool quit_ = false;
  std::thread thread_;  // started with the first job
};

}  // namespace qz::toolkit
