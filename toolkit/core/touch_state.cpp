// The touch-state machine: the state byte a controller reports (driver notification or
// HID input report) switches the tray icon at once and, after a settling delay that the
// opposite state cancels, shows or hides the abnormal-state window.
#include "core/toolkit_core.h"

#include "core/texts.h"
#include "ops/operations.h"

namespace qz::toolkit {

// ---- Touch state -----------------------------------------------------------------------

void ToolKitCore::onTouchStateMessage(uint32_t wparam) {
  if (!closed_ && showNotification_) applyTouchState(uint8_t(wparam & 0xFF));
}

void ToolKitCore::onTouchReport(const uint8_t* report, size_t length) {
  // The touch state is the byte after the report id.
  if (!closed_ && report && length >= 2) applyTouchState(report[1]);
}

void ToolKitCore::applyTouchState(uint8_t report) {
  if (report == kTouchDisabled) {
    setTray(text::kTipDisabled, showNotification_ ? text::kInfoDisabled : "", kIconDisabled);
    if (enablePending_) {
      enablePending_ = false;
      timers_.stop(kTimerEnable);
    } else if (!disablePending_) {
      disablePending_ = true;
      timers_.start(kTimerDisable, kDisableDelayMs);
    }
  } else if (report == kTouchEnabled) {
    setTray(text::kTipEnabled, showNotification_ ? text::kInfoEnabled : "", kIconNormal);
    if (disablePending_) {
      disablePending_ = false;
      timers_.stop(kTimerDisable);
    } else if (!enablePending_) {
      enablePending_ = true;
      timers_.start(kTimerEnable, kEnableDelayMs);
    }
  }
}

void ToolKitCore::showAbnormalState() {
  view_.resize(creationRect_.width(), creationRect_.height());
  view_.setTitle(text::kStr603);
  view_.setItemText(kItemText, text::kStr601);
  view_.setItemText(kItemHint, text::kStr604);
  marqueeStep_ = 0;
  if (showNotification_) {
    view_.showItem(kItemOkAbnormal, true);
    view_.showItem(kItemHint, true);
    view_.showItem(kItemPicture, true);
    view_.showItem(kItemOkReset, false);
    view_.setOpacity(255);
    windowShown_ = true;
    timers_.start(kTimerHint, kHintPeriodMs);
  }
}

void ToolKitCore::hideAbnormalState() {
  if (!windowShown_) return;
  timers_.stop(kTimerHint);
  windowShown_ = false;
  view_.setOpacity(0);
}

void ToolKitCore::onOkButton() {
  view_.showItem(kItemOkAbnormal, false);
  view_.showItem(kItemWait, false);
  view_.showItem(kItemPicture, false);
  view_.setOpacity(0);
  view_.resize(creationRect_.width(), creationRect_.height());
}

}  // namespace qz::toolkit
