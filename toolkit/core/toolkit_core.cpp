// The tray program's core: the message table, the tray icon and its menu, the window
// timers and the keyboard. The other seams of the same object live beside it:
// lifecycle.cpp (start-up, library binding, shut-down), touch_state.cpp (the touch-state
// machine and its displays), device_watch.cpp (controllers coming and going, the monitor
// thread) and panel_commands.cpp (reset, water mode, the log's host).
#include "core/toolkit_core.h"

#include "core/texts.h"
#include "desktop/named_lock.h"
#include "ops/operations.h"

namespace qz::toolkit {
namespace {

const char* const kMessages[kMessageCount] = {
    "Tarvanel DLL not found.",
    "Get Tarvanel DLL function pointer failed.",
    "No Tarvanel KRX Device found.",
    "Get FW state and flag failed.",
    "Disable PCAP scan failed.",
    "Get FW Version failed.",
    "Get Parameter List Information failed.",
    "Get Panel Information failed.",
    "Get Panel Size failed.",
    "Get Cover Lens failed.",
    "Get Raw Count Buffer Size failed",
    "Get Pin Number failed",
    "Get Base Line failed",
    "Get Parameter List failed",
    "Enable PCAP scan failed",
    "Reset Base Line failed",
    "Get Feature Flag failed.",
};

}  // namespace

const char* messageText(int code) {
  return code >= 1 && code <= kMessageCount ? kMessages[code - 1] : text::kUndefinedError;
}

void ToolKitCore::setMarkerTitle(const char* title) {
  markerTitle_ = title;
  view_.setMarkerTitle(markerTitle_);
}

// ---- Tray ------------------------------------------------------------------------------

void ToolKitCore::setTray(const char* tip, const char* info, int icon) {
  trayIcon_.tip = tip;
  trayIcon_.info = info;
  trayIcon_.icon = icon;
  view_.modifyTrayIcon(trayIcon_);
}

void ToolKitCore::onTaskbarCreated() {
  if (created_ && !closed_) view_.addTrayIcon(trayIcon_);
}

void ToolKitCore::setSiblingActive(bool active) {
  menu_.resetEnabled = menu_.logEnabled = menu_.notifyEnabled = !active;
  siblingActive_ = active;
  // A sibling killed outright never says it is done. One of the kit holds its name while it
  // works (taken before it asks), so once the name was seen held, its going away gives the
  // controller back; a sender that never holds the name is believed until it says so.
  if (active) {
    siblingSeen_ = qz::desktop::nameExists(text::kSiblingLock);
    timers_.start(kTimerSibling, kSiblingCheckMs);
  } else {
    timers_.stop(kTimerSibling);
  }
}

void ToolKitCore::onHandsOff(int32_t wparam, int32_t /*lparam*/) { setSiblingActive(wparam != 0); }

void ToolKitCore::onTrayCallback(uint32_t mouseMessage) {
  if (closed_) return;
  view_.bringToFront();
  if (mouseMessage != kLeftButtonUp && mouseMessage != kRightButtonUp) return;
  prepareMenu();
  runCommand(view_.trackPopupMenu(menu_));
}

void ToolKitCore::prepareMenu() {
  if (closed_) return;
  if (!siblingActive_) waterModeState_ = readWaterMode();
  if (waterModeState_ == kWaterNoController || siblingActive_) {
    menu_.waterEnabled = false;
  } else {
    menu_.waterEnabled = true;
    if (waterModeState_ == kWaterUnsupported) {
      menu_.device0Enabled = false;
    } else {
      menu_.device0Enabled = true;
      menu_.device0Checked = waterModeState_ != kWaterOff;
    }
  }
}

void ToolKitCore::runCommand(int command) {
  if (closed_) return;
  switch (command) {
    case kCmdReset:
      if (!menu_.resetEnabled) return;
      // The program may have been ended while the box was open.
      if (view_.askYesNo(text::kStr608, text::kStr607) && !closed_) {
        resetTouchPanel();
        if (resetDone_) view_.setOpacity(255);
      }
      return;
    case kCmdLog:
      if (menu_.logEnabled) runLog();
      return;
    case kCmdNotify:
      if (!menu_.notifyEnabled) return;
      showNotification_ = showNotification_ ? 0 : 1;
      menu_.notifyChecked = showNotification_ != 0;
      setting_.write(showNotification_);
      if (monitorDevice_ != kNoDevice) {
        if (showNotification_)
          startMonitor();
        else
          stopMonitor();
      }
      return;
    case kCmdExit:
      closeProgram();
      return;
    case kCmdDevice0:
      if (!menu_.waterEnabled || !menu_.device0Enabled) return;
      if (waterModeState_ != kWaterOff)
        switchWaterModeOff();
      else
        writeWaterMode(true);
      return;
    default:
      return;
  }
}

// ---- Timers ----------------------------------------------------------------------------

void ToolKitCore::onTimer(int id) {
  if (closed_) return;
  switch (id) {
    case kTimerHint: {
      ++marqueeStep_;
      int r = marqueeStep_ % 14;
      int indent = r <= 7 ? r : 14 - r;
      view_.setItemText(kItemHint, std::string(size_t(indent), ' ') + text::kStr604);
      return;
    }
    case kTimerDisable:
      timers_.stop(kTimerDisable);
      disablePending_ = false;
      showAbnormalState();
      return;
    case kTimerEnable:
      timers_.stop(kTimerEnable);
      enablePending_ = false;
      hideAbnormalState();
      return;
    case kTimerLog:
      if (log_)
        log_->onTimer(*this);
      else
        timers_.stop(kTimerLog);
      return;
    case kTimerWaterOff:
      if (finding_) return;  // the controller may be the one being found: on a later tick
      timers_.stop(kTimerWaterOff);
      switchWaterModeOff();
      return;
    case kTimerArrival:
      if (monitorDevice_ != kNoDevice || !findQZDevice_)
        timers_.stop(kTimerArrival);
      else if (!finding_ && !logBusy_)
        lookForController(FindReason::kRetry);
      return;
    case kTimerSibling:
      if (qz::desktop::nameExists(text::kSiblingLock))
        siblingSeen_ = true;
      else if (siblingSeen_)
        setSiblingActive(false);
      return;
    default:
      return;
  }
}

// ---- Keyboard --------------------------------------------------------------------------

void ToolKitCore::onKey(int virtualKey, bool pressed) {
  if (closed_) return;
  if (!pressed) {
    if (virtualKey == kKeyCtrl) ctrlDown_ = false;
    if (virtualKey == kKeyShift) shiftDown_ = false;
    return;
  }
  if (virtualKey == kKeyR && ctrlDown_ && shiftDown_) {
    confirmAndReset();
  } else if (virtualKey == kKeyL && ctrlDown_ && shiftDown_) {
    runLog();
  } else if (virtualKey == kKeyCtrl) {
    ctrlDown_ = true;
  } else if (virtualKey == kKeyShift) {
    shiftDown_ = true;
  }
}

void ToolKitCore::onResetKeys() {
  if (!closed_) confirmAndReset();
}

void ToolKitCore::onLogKeys() {
  if (!closed_) runLog();
}

void ToolKitCore::runLog() {
  if (log_ && !controllerBusy("Log FW Info")) log_->run(*this);
}

}  // namespace qz::toolkit
