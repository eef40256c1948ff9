// Start-up and shut-down of the tray program's core: the libraries loaded and bound by
// name, the vendor-driver controller looked for, the icon and the notifications registered;
// and the one shut-down sequence that undoes all of it.
#include "core/toolkit_core.h"

#include <string>

#include "core/texts.h"
#include "ops/operations.h"

namespace qz::toolkit {
namespace {

std::string versionText() { return std::string(text::kVersionPrefix) + ops::versionText(); }

}  // namespace

ToolKitCore::ToolKitCore(const CoreDeps& deps)
    : view_(deps.view),
      timers_(deps.timers),
      loader_(deps.loader),
      setting_(deps.setting),
      monitor_(deps.monitor),
      dispatcher_(deps.dispatcher),
      worker_(deps.worker),
      pending_(makePendingChanges()) {}

// closeProgram runs here only if create ran and nothing has closed the program yet.
ToolKitCore::~ToolKitCore() {
  if (created_ && !closed_) closeProgram();
}

// ---- Creation and shut-down ------------------------------------------------------------

void ToolKitCore::create(bool waterOffAtStart, bool siblingActive) {
  // Every flag and handle is set back before the libraries load.
  created_ = true;
  marqueeStep_ = 0;
  showNotification_ = 0;
  waterModeState_ = kWaterNotRead;
  windowShown_ = resetDone_ = confirmOpen_ = ctrlDown_ = shiftDown_ = false;
  enablePending_ = disablePending_ = siblingActive_ = false;
  device_ = kNoDevice;
  monitorDevice_ = kNoDevice;

  // Either load may return nullptr; QZ_BIND_EXPORT then gives nullptr for all of that library's
  // functions.
  basicLibrary_ = loader_.load(kBasicLibraryFile);
  otherLibrary_ = loader_.load(kOtherLibraryFile);
  // The advanced library is loaded only for a command and unloaded again in cleanUpCommand.
  advancedLibrary_ = nullptr;

  view_.showItem(kItemPicture, false);
  markerTitle_ = text::kMarkerIdle;
  view_.createMarker(markerTitle_);
  creationRect_ = view_.windowRect();

  menu_ = MenuState{};
  menu_.version = versionText();

  showNotification_ = setting_.read();
  menu_.notifyChecked = showNotification_ != 0;

  view_.setOpacity(0);

  // The start-up find begins in bindBasicFunctions, before bindOtherFunctions registers for device
  // notifications.
  bindBasicFunctions();
  bindOtherFunctions();

  // A failure here closes the program, and closeProgram undoes the libraries and notifications
  // already set up.
  if (!view_.registerRawInput()) {
    closeProgram();
    return;
  }

  trayIcon_ = TrayIcon{text::kTip, "", kIconNormal};
  view_.addTrayIcon(trayIcon_);

  if (siblingActive) setSiblingActive(true);
  if (waterOffAtStart) timers_.start(kTimerWaterOff, kWaterOffDelayMs);
}

void ToolKitCore::bindBasicFunctions() {
  findQZDevice_ = QZ_BIND_EXPORT(loader_, basicLibrary_, FindQZDevice);
  findHidDevice_ = QZ_BIND_EXPORT(loader_, basicLibrary_, FindHidDevice);
  closeDevice_ = QZ_BIND_EXPORT(loader_, basicLibrary_, CloseDevice);
  sendCmd_ = QZ_BIND_EXPORT(loader_, basicLibrary_, SendCmd);
  if (findQZDevice_) {
    monitorDevice_ = kNoDevice;
    // Runs on the worker, or inline and at once when there is no worker.
    lookForController(FindReason::kStart);
  }
}

void ToolKitCore::bindOtherFunctions() {
  qzDeviceChange_ = QZ_BIND_EXPORT(loader_, otherLibrary_, QZDeviceChange);
  registerNotify_ = QZ_BIND_EXPORT(loader_, otherLibrary_, RegisterNotify);
  unRegisterNotify_ = QZ_BIND_EXPORT(loader_, otherLibrary_, UnRegisterNotify);
  // From this call on, deviceEventThunk may run on a library thread with this object as its
  // context, so pending_ must already exist; the initializer list creates it.
  if (registerNotify_) registerNotify_(&ToolKitCore::deviceEventThunk, this, registrations_);
}

void ToolKitCore::closeProgram() {
  if (closed_) return;
  // closed_ is set first, so any drain, device change or find result that arrives later returns
  // without acting.
  closed_ = true;
  view_.destroyMarker();
  if (unRegisterNotify_) unRegisterNotify_(registrations_);
  stopMonitor();
  forgetMonitorDevice();
  closeCommandDevice();
  // endFind waits for a running find, which still calls into the libraries, so the libraries are
  // unloaded only after it.
  endFind();
  if (log_) log_->freeBuffers();
  // After the unload, every bound function pointer is cleared so that nothing calls into an
  // unloaded library.
  for (void** lib : {&basicLibrary_, &advancedLibrary_, &otherLibrary_}) {
    if (*lib) loader_.unload(*lib);
    *lib = nullptr;
  }
  findQZDevice_ = nullptr;
  findHidDevice_ = nullptr;
  closeDevice_ = nullptr;
  sendCmd_ = nullptr;
  qzDeviceChange_ = nullptr;
  registerNotify_ = nullptr;
  unRegisterNotify_ = nullptr;
  enablePCAPScan_ = nullptr;
  for (int id : {kTimerHint, kTimerDisable, kTimerEnable, kTimerLog, kTimerWaterOff, kTimerArrival, kTimerSibling})
    timers_.stop(id);
  view_.unregisterRawInput();
  view_.deleteTrayIcon();
  view_.endRun();
}

}  // namespace qz::toolkit
