// Controllers coming and going: device notifications from the library thread handed to
// the user-interface thread, the vendor-driver controller found again on arrival, forgotten
// on removal, and the monitor thread started and stopped with it.
#include "core/toolkit_core.h"

#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/texts.h"
#include "desktop/controller_lock.h"
#include "driver/driver_client.h"
#include "ops/operations.h"

namespace qz::toolkit {
namespace {

// Largest device broadcast record handed on to the user-interface thread; a valid one
// (header, 260 wide characters and the end) is far smaller.
constexpr uint32_t kMaxRecord = 4096;

// The name after the last '#' of a broadcast record's interface name (8-bit or UTF-16),
// or empty when the record carries none.
std::string recordTail(const void* record) {
  if (!record) return {};
  const auto* b = static_cast<const uint8_t*>(record);
  uint32_t size;
  memcpy(&size, b, sizeof size);
  if (size <= 28 || size > kMaxRecord) return {};
  const bool wide = size >= 30 && b[28] != 0 && b[29] == 0;
  std::string name;
  for (uint32_t i = 28; i + (wide ? 1 : 0) < size; i += wide ? 2 : 1) {
    const unsigned c = wide ? unsigned(b[i] | b[i + 1] << 8) : b[i];
    if (c == 0) break;
    name += c < 0x80 ? char(c) : '?';
  }
  const size_t hash = name.rfind('#');
  return hash == std::string::npos ? name : name.substr(hash + 1);
}

// True when a removal record names the device object the handle is connected to, or when
// that cannot be told (no name in the record, the handle's object unknown).
bool namesWatchedObject(const void* record, DeviceHandle watched) {
  const std::string tail = recordTail(record);
  char path[108];
  if (tail.empty() || watched < 0 || watched > INT32_MAX || !driver::objectPath(int(watched), path, sizeof path))
    return true;
  const char* base = strrchr(path, '/');
  return tail == (base ? base + 1 : path);
}

}  // namespace

struct ToolKitCore::PendingChanges {
  // Beyond this many waiting changes a flood is summed up as "something arrived and left".
  static constexpr size_t kMax = 32;
  std::mutex lock;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> changes;
  bool overflow = false;
  bool posted = false;
};

// One find at a time; its result belongs to the program until the program has closed.
struct ToolKitCore::FindJob {
  ToolKitCore* owner;  // none once the program has closed
  FindReason why;
  bool locked = false;
  bool removedMeanwhile = false;  // a controller left while the find ran
  DeviceHandle handle = kNoDevice;
  std::array<char, kModelNameSize> model{};
};

std::shared_ptr<ToolKitCore::PendingChanges> ToolKitCore::makePendingChanges() {
  return std::make_shared<PendingChanges>();
}

void ToolKitCore::deviceEventThunk(void* context, uint32_t event, const void* record) {
  auto* self = static_cast<ToolKitCore*>(context);
  // The record lives for the call only and the callback runs on a thread of the library:
  // copy it and decide on the user-interface thread. A flood of device objects appearing
  // and leaving must cost bounded memory and one pass, not one posted call per change.
  std::vector<uint8_t> copy;
  if (record) {
    uint32_t size;
    memcpy(&size, record, sizeof size);
    if (size < sizeof size || size > kMaxRecord) return;
    copy.assign(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + size);
  }
  PendingChanges& p = *self->pending_;
  std::lock_guard<std::mutex> hold(p.lock);
  if (p.changes.size() < PendingChanges::kMax)
    p.changes.emplace_back(event, std::move(copy));
  else
    p.overflow = true;
  if (p.posted) return;
  p.posted = true;
  self->dispatcher_.post([self] { self->drainDeviceChanges(); });
}

void ToolKitCore::drainDeviceChanges() {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> changes;
  bool overflow;
  {
    std::lock_guard<std::mutex> hold(pending_->lock);
    changes.swap(pending_->changes);
    overflow = pending_->overflow;
    pending_->overflow = pending_->posted = false;
  }
  // Removals in order; of the arrivals only the last is looked at, once.
  int lastArrival = -1;
  for (size_t i = 0; i < changes.size() && !closed_; ++i) {
    if (changes[i].first == kDeviceArrival)
      lastArrival = int(i);
    else
      onDeviceChange(changes[i].first, changes[i].second.empty() ? nullptr : changes[i].second.data());
  }
  // Changes were dropped: the watched object's removal may be among them.
  if (overflow && !closed_ && monitorDevice_ != kNoDevice) {
    char path[108];
    struct stat st;
    if (monitorDevice_ >= 0 && monitorDevice_ <= INT32_MAX &&
        driver::objectPath(int(monitorDevice_), path, sizeof path) && lstat(path, &st) != 0)
      onDeviceChange(kDeviceRemoveComplete, nullptr);
  }
  if (lastArrival >= 0 && !closed_)
    onDeviceChange(kDeviceArrival, changes[lastArrival].second.empty() ? nullptr : changes[lastArrival].second.data());
}

// ---- Monitor ---------------------------------------------------------------------------

void ToolKitCore::startMonitor() {
  monitor_.start(monitorDevice_);
  monitorRunning_ = true;
}

void ToolKitCore::stopMonitor() {
  if (monitorRunning_) monitor_.signalStop();
  monitorRunning_ = false;
}

// Closes the vendor-driver controller. A command handle that was the same controller goes
// with it, so nothing later closes a descriptor number the library may have reused.
void ToolKitCore::forgetMonitorDevice() {
  if (monitorDevice_ == kNoDevice) return;
  if (closeDevice_) closeDevice_(monitorDevice_);
  if (device_ == monitorDevice_) device_ = kNoDevice;
  monitorDevice_ = kNoDevice;
}

void ToolKitCore::closeCommandDevice() {
  if (device_ != kNoDevice && device_ != monitorDevice_) {
    if (closeDevice_) closeDevice_(device_);
    device_ = kNoDevice;
  }
}

// ---- Device changes --------------------------------------------------------------------

void ToolKitCore::onDeviceChange(uint32_t event, const void* record) {
  if (closed_ || !qzDeviceChange_) return;
  int32_t code = -1;
  if (!qzDeviceChange_(event, record, &code)) return;
  if (code == kChangeRemoved) {
    // Only the watched controller's own removal drops it: another device object or
    // interface leaving says nothing about it.
    if (monitorDevice_ != kNoDevice && !namesWatchedObject(record, monitorDevice_)) return;
    // Closed and forgotten whatever the setting, so the controller is found again when it
    // comes back.
    stopMonitor();
    forgetMonitorDevice();
    timers_.stop(kTimerArrival);
    if (finding_) {
      finding_->removedMeanwhile = true;
      findAgain_ = false;
    }
    setTray(text::kTip, "", kIconNormal);
    hideAbnormalState();
  } else if (code == kChangeArrived) {
    view_.controllersArrived();
    if (monitorDevice_ != kNoDevice || !findQZDevice_) return;
    lookForController(FindReason::kArrival);
  }
}

// ---- Finding the controller ------------------------------------------------------------

// Finding asks every device object for its identity, which takes up to the library's
// time-outs: it runs on the worker and the user-interface thread goes on meanwhile. Never
// while a panel command or the log uses the library, which is not made for two threads.
void ToolKitCore::lookForController(FindReason why) {
  if (finding_) {
    findAgain_ = findAgain_ || why == FindReason::kArrival;
    return;
  }
  if (logBusy_) {
    retryFindSoon();
    return;
  }
  auto job = std::make_shared<FindJob>();
  job->owner = this;
  job->why = why;
  finding_ = job;
  const FindQZDeviceFn find = findQZDevice_;
  auto work = [job, find] {
    // Not while another program of the kit talks to a device object.
    qz::desktop::ControllerLocks locks;
    std::string busy;
    job->locked = locks.acquire(qz::desktop::controllerCandidates(true, false), kCommandLockWaitMs, &busy);
    if (job->locked) find(&job->handle, job->model.data());
  };
  if (!worker_) {
    work();
    controllerFound(job);
    return;
  }
  Dispatcher& dispatcher = dispatcher_;
  worker_->run([work, job, &dispatcher] {
    work();
    dispatcher.post([job] {
      if (job->owner) job->owner->controllerFound(job);
    });
  });
}

// At the end: the find still uses the library, which stays until the find has ended
// (bounded by the library's time-outs); a controller it found is closed, not kept.
void ToolKitCore::endFind() {
  if (!finding_) return;
  finding_->owner = nullptr;
  if (worker_) worker_->wait();
  if (finding_->handle != kNoDevice && closeDevice_) closeDevice_(finding_->handle);
  finding_.reset();
}

void ToolKitCore::retryFindSoon() {
  arrivalRetries_ = kArrivalRetries;
  timers_.start(kTimerArrival, kArrivalRetryMs);
}

void ToolKitCore::controllerFound(const std::shared_ptr<FindJob>& job) {
  if (finding_ == job) finding_.reset();
  const bool again = findAgain_;
  findAgain_ = false;
  if (closed_) return;
  if (job->handle != kNoDevice) {
    if (monitorDevice_ == kNoDevice && !job->removedMeanwhile) {
      monitorDevice_ = job->handle;
      modelName_ = job->model;
      timers_.stop(kTimerArrival);
      if (showNotification_) startMonitor();
      return;
    }
    // It may be the controller that just left: look again instead of keeping a dead handle.
    if (closeDevice_) closeDevice_(job->handle);
    job->handle = kNoDevice;
    if (monitorDevice_ == kNoDevice) retryFindSoon();
    return;
  }
  // A device object's name appears a moment before it takes connections: one not found at
  // its arrival is looked for again for a while instead of being missed for good; so is one
  // the start-up find could not ask because another program held it. A removal meanwhile
  // ended that search.
  if (job->removedMeanwhile) return;
  switch (job->why) {
    case FindReason::kStart:
      if (!job->locked || again) retryFindSoon();
      return;
    case FindReason::kArrival:
      retryFindSoon();
      return;
    case FindReason::kRetry:
      if (again)
        retryFindSoon();
      else if (--arrivalRetries_ <= 0)
        timers_.stop(kTimerArrival);
      return;
  }
}

}  // namespace qz::toolkit
