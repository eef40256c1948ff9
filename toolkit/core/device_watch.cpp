// Controllers coming and going: device notifications from the library thread handed to
// the user-interface thread, the vendor-driver controller found again on arrival, forgotten
// on removal, and the monitor thread started and stopped with it.
#include "core/toolkit_core.h"

#include <cstring>
#include <memory>
#include <vector>

#include "core/texts.h"
#include "ops/operations.h"

namespace qz::toolkit {
namespace {

// Largest device broadcast record handed on to the user-interface thread; a valid one
// (header, 260 wide characters and the end) is far smaller.
constexpr uint32_t kMaxRecord = 4096;

}  // namespace

void ToolKitCore::deviceEventThunk(void* context, uint32_t event, const void* record) {
  auto* self = static_cast<ToolKitCore*>(context);
  // The record lives for the call only and the callback runs on a thread of the library:
  // copy it and decide on the user-interface thread.
  std::shared_ptr<std::vector<uint8_t>> copy;
  if (record) {
    uint32_t size;
    memcpy(&size, record, sizeof size);
    if (size < sizeof size || size > kMaxRecord) return;
    copy = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t*>(record),
                                                  static_cast<const uint8_t*>(record) + size);
  }
  self->dispatcher_.post([self, event, copy] {
    if (!self->closed_) self->onDeviceChange(event, copy ? copy->data() : nullptr);
  });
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
    // Closed and forgotten whatever the setting, so the controller is found again when it
    // comes back.
    stopMonitor();
    forgetMonitorDevice();
    timers_.stop(kTimerArrival);
    setTray(text::kTip, "", kIconNormal);
    hideAbnormalState();
  } else if (code == kChangeArrived && monitorDevice_ == kNoDevice && findQZDevice_) {
    // A device object's name appears a moment before it takes connections: one not found
    // at its arrival is looked for again for a while instead of being missed for good.
    if (!findArrivedController()) {
      arrivalRetries_ = kArrivalRetries;
      timers_.start(kTimerArrival, kArrivalRetryMs);
    }
  }
}

bool ToolKitCore::findArrivedController() {
  findQZDevice_(&monitorDevice_, modelName_.data());
  if (monitorDevice_ == kNoDevice) return false;
  if (showNotification_) startMonitor();
  return true;
}

}  // namespace qz::toolkit
