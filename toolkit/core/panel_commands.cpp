// The panel commands: reset (with its confirmation), water mode read and write (the
// exchanges themselves are the shared operations), the command clean-up, and the log's
// host: its window is the main window, its tick timer 4.
#include "core/toolkit_core.h"

#include <string>

#include "core/texts.h"
#include "desktop/controller_lock.h"
#include "ops/operations.h"

namespace qz::toolkit {
namespace {

// Reset command codes.
constexpr int kCodeNoLibrary = 1;
// These are message-table codes for showCommandError; kCodeResetFailed also serves as the caption
// of every reset error.
constexpr int kCodeNoFunction = 2;
constexpr int kCodeNoDevice = 3;
constexpr int kCodeResetFailed = 16;

// Takes the candidates with (true, true), where the find takes (true, false), and waits up to
// kCommandLockWaitMs; on failure, error holds the text that is shown.
bool holdControllers(qz::desktop::ControllerLocks* locks, std::string* error) {
  return locks->acquire(qz::desktop::controllerCandidates(true, true), kCommandLockWaitMs, error);
}

}  // namespace

// ---- Library support -------------------------------------------------------------------

void ToolKitCore::loadAdvancedLibrary() {
  // Does nothing when the library is already loaded.
  if (!advancedLibrary_) advancedLibrary_ = loader_.load(kAdvancedLibraryFile);
}

// closeCommandDevice leaves the watched controller open. enablePCAPScan_ is cleared because it
// pointed into the library that was just unloaded.
void ToolKitCore::cleanUpCommand() {
  closeCommandDevice();
  if (log_) log_->freeBuffers();
  if (advancedLibrary_) loader_.unload(advancedLibrary_);
  advancedLibrary_ = nullptr;
  enablePCAPScan_ = nullptr;
}

void ToolKitCore::showCommandError(int code, int captionCode) {
  // A code outside 1 to kMessageCount, for example 0, shows the undefined-error text as both text
  // and caption.
  if (code >= 1 && code <= kMessageCount)
    view_.showError(messageText(code), messageText(captionCode));
  else
    view_.showError(text::kUndefinedError, text::kUndefinedError);
}

void ToolKitCore::setBusy(bool busy) {
  // While logBusy_ is set, lookForController does not start a find and calls retryFindSoon
  // instead.
  logBusy_ = busy;
  setMarkerTitle(busy ? text::kMarkerActive : text::kMarkerIdle);
}

// The library is used from one thread at a time: a command waits for no find, it says so.
bool ToolKitCore::controllerBusy(const char* caption) {
  if (!finding_) return false;
  view_.showError(text::kFinding, caption);
  return true;
}

void ToolKitCore::showLogWindow(const std::string& text) {
  view_.setTitle(text);
  view_.setItemText(kItemText, text);
  view_.showItem(kItemHint, false);
  view_.showItem(kItemPicture, false);
  view_.showItem(kItemOkReset, false);
  // The window shrinks by 50 from its creation height, as it does after a reset succeeds.
  view_.resize(creationRect_.width(), creationRect_.height() - 50);
  view_.setOpacity(255);
}

void ToolKitCore::showLogDone() {
  view_.showItem(kItemPicture, false);
  view_.showItem(kItemOkReset, true);
}

void ToolKitCore::confirmAndReset() {
  view_.bringToFront();
  // A second request while the question is open only brings the window forward.
  if (confirmOpen_) return;
  confirmOpen_ = true;
  // closed_ is tested after the answer because the program may have closed while the question was
  // open.
  if (view_.askYesNo(text::kStr608, text::kStr607) && !closed_) {
    resetTouchPanel();
    if (resetDone_) view_.setOpacity(255);
  }
  confirmOpen_ = false;
}

// ---- Panel commands --------------------------------------------------------------------

void ToolKitCore::resetTouchPanel() {
  // The command refuses while a find runs, before it takes any lock.
  if (controllerBusy(text::kStr607)) return;
  qz::desktop::ControllerLocks locks;
  std::string busy;
  // The locks object lives until the function returns, so the locks span the whole command.
  if (!holdControllers(&locks, &busy)) {
    view_.showError(busy, text::kStr607);
    return;
  }
  setMarkerTitle(text::kMarkerActive);
  view_.setTitle(text::kStr607);
  view_.setItemText(kItemText, text::kStr607);
  if (windowShown_) {
    timers_.stop(kTimerHint);
    windowShown_ = false;
  }
  resetDone_ = false;
  loadAdvancedLibrary();
  enablePCAPScan_ = QZ_BIND_EXPORT(loader_, advancedLibrary_, EnablePCAPScan);
  // The watched controller becomes the command handle; closeCommandDevice skips a device_ equal to
  // monitorDevice_, so cleanUpCommand keeps it open.
  if (monitorDevice_ != kNoDevice) device_ = monitorDevice_;

  // The first failure decides the code: a missing advanced library gives 1 even when
  // findHidDevice_ is bound, and no HID controller gives 3 before any reset is tried.
  int code = 0;
  if (!basicLibrary_ || !advancedLibrary_) {
    code = kCodeNoLibrary;
  } else if (!findHidDevice_ || !enablePCAPScan_) {
    code = kCodeNoFunction;
  } else {
    if (monitorDevice_ == kNoDevice) {
      closeCommandDevice();  // a HID controller a water-mode read left open
      if (!findHidDevice_(&device_, modelName_.data())) code = kCodeNoDevice;
    }
    if (code == 0 && !enablePCAPScan_(device_, 1)) code = kCodeResetFailed;
  }

  // Runs before the result is shown, whatever the outcome, so a HID handle opened here is closed
  // and the advanced library unloaded.
  cleanUpCommand();
  if (code != 0) {
    showCommandError(code, kCodeResetFailed);
  } else {
    view_.resize(creationRect_.width(), creationRect_.height() - 50);
    view_.setItemText(kItemText, text::kStr609);
    view_.showItem(kItemOkAbnormal, false);
    view_.showItem(kItemWait, false);
    view_.showItem(kItemHint, false);
    view_.showItem(kItemPicture, false);
    view_.showItem(kItemOkReset, true);
    resetDone_ = true;
    setTray(text::kTipEnabled, "", kIconNormal);
  }
  setMarkerTitle(text::kMarkerIdle);
}

int ToolKitCore::readWaterMode() {
  // kWaterNoController is also the answer while a find runs or the locks cannot be had.
  if (finding_) return kWaterNoController;  // the menu offers no water mode for now
  qz::desktop::ControllerLocks locks;
  std::string busy;
  if (!holdControllers(&locks, &busy)) return kWaterNoController;  // the menu offers no water mode for now
  // With no watched controller, this closes a HID handle left by an earlier read, so a fresh one
  // is opened. The new handle stays open after the read for writeWaterMode, until the next read or
  // a reset closes it.
  closeCommandDevice();
  if (monitorDevice_ != kNoDevice)
    device_ = monitorDevice_;
  else if (device_ == kNoDevice && findHidDevice_)
    findHidDevice_(&device_, modelName_.data());
  if (device_ == kNoDevice || !sendCmd_) return kWaterNoController;
  // Any answer other than On or Off counts as unsupported.
  switch (ops::readWaterMode(sendCmd_, device_)) {
    case ops::Water::On: return kWaterOn;
    case ops::Water::Off: return kWaterOff;
    default: return kWaterUnsupported;
  }
}

void ToolKitCore::switchWaterModeOff() {
  // Any result, kWaterNoController included, is kept, so a later call does not read again.
  if (waterModeState_ == kWaterNotRead) waterModeState_ = readWaterMode();
  if (waterModeState_ == kWaterOn) writeWaterMode(false);
}

void ToolKitCore::writeWaterMode(bool on) {
  // Uses the handle a read left in device_; with none it returns without a message.
  if (device_ == kNoDevice || !sendCmd_ || controllerBusy("Water Mode")) return;
  qz::desktop::ControllerLocks locks;
  std::string busy;
  if (!holdControllers(&locks, &busy)) {
    view_.showError(busy, "Water Mode");
    return;
  }
  setMarkerTitle(text::kMarkerActive);
  ops::writeWaterMode(sendCmd_, device_, on);
  setMarkerTitle(text::kMarkerIdle);
}

}  // namespace qz::toolkit
