/*
 * Runs qztool monitor's events on sd-event. open blocks SIGINT and SIGTERM and adds signal sources
 * for them, so it must precede every other call, which all use event_. watch, after, every and
 * afterEach wrap each callback in a heap Callback freed by sd-event when its source goes; signal
 * and deadline handlers only set flags, and run turns sd_event_run until stopped_ is set.
 */
#include "monitor_loop.h"

#include <sys/signalfd.h>
#include <systemd/sd-event.h>

#include <cmath>
#include <cstring>

namespace qztool {

struct EventLoop::Callback {
  std::function<void()> fn;
  uint64_t periodUs = 0;  // repeating timers
};

namespace {

constexpr uint64_t kAccuracyUs = 1;  // sd-event's default slack (250 ms) would late-fire --for

// Set as each source's destroy callback, so a Callback lives exactly as long as its source.
void destroyCallback(void* data) { delete static_cast<EventLoop::Callback*>(data); }

int onIo(sd_event_source*, int, uint32_t, void* data) {
  static_cast<EventLoop::Callback*>(data)->fn();
  return 0;
}

int onTime(sd_event_source* s, uint64_t, void* data) {
  auto* cb = static_cast<EventLoop::Callback*>(data);
  // Rearmed before fn runs and relative to that moment, so each period counts from the dispatch
  // and delays add up.
  if (cb->periodUs) sd_event_source_set_time_relative(s, cb->periodUs);
  cb->fn();
  return 0;
}

int onPost(sd_event_source*, void* data) {
  static_cast<EventLoop::Callback*>(data)->fn();
  return 0;
}

}  // namespace

// Sources go before the loop, and the old mask comes back last, once no signal source is left.
EventLoop::~EventLoop() {
  int_.reset();
  term_.reset();
  deadline_.reset();
  if (event_) sd_event_unref(event_);
  if (masked_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

int EventLoop::onSignal(sd_event_source*, const ::signalfd_siginfo* info, void* self) {
  auto* loop = static_cast<EventLoop*>(self);
  // Only the first signal is kept; a later one stops the run again without changing signal().
  if (!loop->signal_) loop->signal_ = int(info->ssi_signo);
  loop->stopped_ = true;
  return 0;
}

int EventLoop::onDeadline(sd_event_source*, uint64_t, void* self) {
  auto* loop = static_cast<EventLoop*>(self);
  loop->timeUp_ = true;
  loop->stopped_ = true;
  return 0;
}

bool EventLoop::open(std::string* why) {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // sd-event takes the signals through a signalfd, which needs them blocked; old_ keeps the
  // previous mask for the destructor.
  pthread_sigmask(SIG_BLOCK, &sigs, &old_);
  masked_ = true;
  int r = sd_event_new(&event_);
  sd_event_source *in = nullptr, *term = nullptr;
  if (r >= 0) r = sd_event_add_signal(event_, &in, SIGINT, &EventLoop::onSignal, this);
  if (r >= 0) int_ = Source(in, sd_event_source_disable_unref);
  if (r >= 0) r = sd_event_add_signal(event_, &term, SIGTERM, &EventLoop::onSignal, this);
  if (r >= 0) term_ = Source(term, sd_event_source_disable_unref);
  // High priority lets the stop flags be set before other sources pending in the same round are
  // dispatched.
  if (r >= 0) r = sd_event_source_set_priority(in, SD_EVENT_PRIORITY_IMPORTANT);
  if (r >= 0) r = sd_event_source_set_priority(term, SD_EVENT_PRIORITY_IMPORTANT);
  if (r < 0) *why = strerror(-r);
  return r >= 0;
}

bool EventLoop::setDeadline(double seconds) {
  // Zero, negative and NaN all mean no deadline and succeed.
  if (!(seconds > 0)) return true;
  // Rounded up to whole milliseconds: 1.0004 s gives 1001 ms, 1001000 us.
  const uint64_t us = uint64_t(std::ceil(seconds * 1000)) * 1000;
  sd_event_source* s = nullptr;
  if (sd_event_add_time_relative(event_, &s, CLOCK_MONOTONIC, us, kAccuracyUs, &EventLoop::onDeadline, this) < 0)
    return false;
  deadline_ = Source(s, sd_event_source_disable_unref);
  return sd_event_source_set_priority(s, SD_EVENT_PRIORITY_IMPORTANT) >= 0;
}

enum { kIo, kOnce, kEvery, kPost };

EventLoop::Source EventLoop::add(int kind, int fd, uint64_t ms, std::function<void()> fn) {
  auto* cb = new Callback{std::move(fn), kind == kEvery ? ms * 1000 : 0};
  sd_event_source* s = nullptr;
  int r;
  if (kind == kIo)
    r = sd_event_add_io(event_, &s, fd, EPOLLIN, onIo, cb);
  else if (kind == kPost)
    r = sd_event_add_post(event_, &s, onPost, cb);
  else
    r = sd_event_add_time_relative(event_, &s, CLOCK_MONOTONIC, ms * 1000, kAccuracyUs, onTime, cb);
  if (r < 0) {
    delete cb;
    return Source(nullptr, sd_event_source_disable_unref);
  }
  sd_event_source_set_destroy_callback(s, destroyCallback);
  // Time sources start one-shot; SD_EVENT_ON keeps a repeating one armed after each firing.
  if (kind == kEvery) sd_event_source_set_enabled(s, SD_EVENT_ON);
  return Source(s, sd_event_source_disable_unref);
}

EventLoop::Source EventLoop::watch(int fd, std::function<void()> ready) { return add(kIo, fd, 0, std::move(ready)); }
EventLoop::Source EventLoop::after(uint64_t ms, std::function<void()> fire) { return add(kOnce, -1, ms, std::move(fire)); }
EventLoop::Source EventLoop::every(uint64_t ms, std::function<void()> fire) { return add(kEvery, -1, ms, std::move(fire)); }
EventLoop::Source EventLoop::afterEach(std::function<void()> fn) { return add(kPost, -1, 0, std::move(fn)); }

EventLoop::End EventLoop::run() {
  // A signal or deadline from an earlier run ends this one at once; a stop() called before run is
  // forgotten.
  stopped_ = signal_ || timeUp_;
  while (!stopped_)
    if (sd_event_run(event_, UINT64_MAX) < 0) return End::Error;
  return signal_ ? End::Signal : timeUp_ ? End::Time : End::Stopped;
}

}  // namespace qztool
