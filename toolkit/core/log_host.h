// What the firmware information log needs from the program that runs it: the libraries,
// the controller, a place to show its progress, and a tick. The tray program's core is one
// host (its window and timer 4); log::StandaloneLog is another, for qztool and the tests.
// Everything is called on the host's one thread.
#pragma once
#include <string>

#include "core/lib_api.h"

namespace qz::toolkit {

class LogHost {
 public:
  virtual ~LogHost() = default;

  // Libraries: the basic one loaded for the host's life, the advanced one from
  // loadAdvancedLibrary until cleanUpCommand. symbol is the loader's dlsym.
  virtual void* basicLibrary() const = 0;
  virtual void* advancedLibrary() const = 0;
  virtual void loadAdvancedLibrary() = 0;
  virtual void* symbol(void* library, const char* name) = 0;
  virtual FindHidDeviceFn findHidDevice() const = 0;
  virtual CloseDeviceFn closeDevice() const = 0;
  virtual SendCmdFn sendCmd() const = 0;

  // The vendor-driver controller found at start (kNoDevice when none), the command handle
  // the log works on (it may open a HID controller into it) and its model name
  // (kModelNameSize bytes).
  virtual DeviceHandle monitorDevice() const = 0;
  virtual DeviceHandle& device() = 0;
  virtual char* modelName() = 0;

  // The end of a command: closes a command handle that is not the watched controller,
  // frees the log's buffers, unloads the advanced library.
  virtual void cleanUpCommand() = 0;

  // Progress. busy: the command runs (sibling programs keep off the controller meanwhile).
  virtual void setBusy(bool busy) = 0;
  virtual void showLogWindow(const std::string& text) = 0;  // title and text, shown on top
  virtual void hideLogWindow() = 0;
  virtual void setLogText(const std::string& text) = 0;
  virtual void showLogDone() = 0;  // the OK button in place of the picture
  virtual void showError(const std::string& text, const std::string& caption) = 0;
  // A failure of the message table (text and caption by code).
  virtual void showCommandError(int code, int captionCode) = 0;

  // The log's tick: onTimer of the log every periodMs until stopTicks.
  virtual void startTicks(int periodMs) = 0;
  virtual void stopTicks() = 0;
};

}  // namespace qz::toolkit
