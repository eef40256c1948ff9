/*
 * Runs handed-over jobs in order on one thread that starts with the first job: run queues a job
 * and wakes the thread, loop takes each job off the queue under the mutex and runs it with the
 * mutex released, and wait blocks until the queue is empty and no job is running. When no thread
 * can be started, run calls the job on the caller's thread.
 */
#include "core/device_worker.h"

#include <system_error>

namespace qz::toolkit {

ThreadWorker::~ThreadWorker() {
  {
    std::lock_guard<std::mutex> l(m_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ThreadWorker::run(std::function<void()> job) {
  std::unique_lock<std::mutex> l(m_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      l.unlock();
      job();  // no thread to be had: here rather than never
      return;
    }
  }
  jobs_.push_back(std::move(job));
  l.unlock();
  wake_.notify_one();
}

void ThreadWorker::wait() {
  std::unique_lock<std::mutex> l(m_);
  idle_.wait(l, [this] { return jobs_.empty() && !busy_; });
}

void ThreadWorker::loop() {
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    wake_.wait(l, [this] { return quit_ || !jobs_.empty(); });
    // The loop stops only once the queue is empty, so jobs queued before destruction still run.
    if (jobs_.empty()) return;  // quit with nothing left
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    l.unlock();
    job();
    l.lock();
    busy_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }
}

}  // namespace qz::toolkit
