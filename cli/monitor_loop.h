// The event loop of qztool monitor, on sd-event: SIGINT and SIGTERM, the descriptors the
// device watches make readable, one-shot and repeating timers, and the --for deadline.
// Handlers run on the calling thread one at a time; signals and the deadline come first,
// so that nothing pending at the end is still handled.
#pragma once
#include <signal.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct sd_event;
struct sd_event_source;
struct signalfd_siginfo;

namespace qztool {

class EventLoop {
 public:
  // Why a run ended.
  enum class End { Stopped, Signal, Time, Error };

  EventLoop() = default;
  ~EventLoop();  // restores the signal mask
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Blocks SIGINT and SIGTERM (threads started afterwards inherit that) and takes them in
  // the loop. False with the reason in *why.
  bool open(std::string* why);

  // Ends every run once this much time has passed from now (the --for limit). 0: never.
  bool setDeadline(double seconds);

  // A source that lives as long as the returned handle.
  using Source = std::unique_ptr<sd_event_source, sd_event_source* (*)(sd_event_source*)>;
  Source watch(int fd, std::function<void()> ready);
  Source after(uint64_t ms, std::function<void()> fire);  // once
  Source every(uint64_t ms, std::function<void()> fire);
  // Runs after each round in which any other source ran.
  Source afterEach(std::function<void()> fn);

  // Handles events until stop(), a signal, the deadline or a failure. A new run may follow.
  End run();
  void stop() { stopped_ = true; }

  int signal() const { return signal_; }  // the signal that ended a run
  bool timeUp() const { return timeUp_; }

  struct Callback;

 private:
  Source add(int kind, int fd, uint64_t ms, std::function<void()> fn);
  static int onSignal(sd_event_source*, const ::signalfd_siginfo* info, void* self);
  static int onDeadline(sd_event_source*, uint64_t, void* self);

  sd_event* event_ = nullptr;
  sigset_t old_{};
  bool masked_ = false;
  bool stopped_ = false, timeUp_ = false;
  int signal_ = 0;
  Source int_{nullptr, nullptr}, term_{nullptr, nullptr}, deadline_{nullptr, nullptr};
};

}  // namespace qztool
