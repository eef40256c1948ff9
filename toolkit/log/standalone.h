// The firmware information log run on its own, without a window or the tray program's core:
// the libraries loaded by name as the tray program loads them, the vendor-driver
// controller looked for first, the ticks run by a loop here. `qztool log`, the tests and
// the benchmark use it; the file is the one the tray program writes.
#pragma once
#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/dl_loader.h"
#include "core/log_host.h"
#include "log/firmware_log.h"

namespace qz::toolkit::log {

class StandaloneLog final : public LogHost {
 public:
  explicit StandaloneLog(LogEnvironment& env);
  ~StandaloneLog() override;
  StandaloneLog(const StandaloneLog&) = delete;
  StandaloneLog& operator=(const StandaloneLog&) = delete;

  // Runs the command, then the data phase until the ticks stop. With realTime a tick comes
  // every period as a window timer's does (a step that takes longer delays the next one);
  // without, they follow each other at once.
  void run(bool realTime);
  // The same in single steps: the command, then one tick while they run (false once they
  // have stopped).
  void start();
  bool tick();

  FirmwareLog& log() { return log_; }
  int ticks() const { return ticks_; }
  // What a window would show: the log's text, whether it is up, whether its OK button
  // replaced the picture, the boxes (text, caption); and whether the command still runs.
  const std::string& text() const { return text_; }
  bool windowShown() const { return windowShown_; }
  bool doneShown() const { return doneShown_; }
  bool commandActive() const { return commandActive_; }
  const std::vector<std::pair<std::string, std::string>>& errors() const { return errors_; }
  // Time spent inside the steps (collection and ticks), and the whole run.
  std::chrono::nanoseconds busy() const { return busy_; }
  std::chrono::nanoseconds wall() const { return wall_; }
  std::chrono::nanoseconds collection() const { return collection_; }
  std::chrono::nanoseconds longestTick() const { return longestTick_; }

  // LogHost
  void* basicLibrary() const override { return basic_; }
  void* advancedLibrary() const override { return advanced_; }
  void loadAdvancedLibrary() override;
  void* symbol(void* library, const char* name) override { return loader_.symbol(library, name); }
  FindHidDeviceFn findHidDevice() const override { return findHidDevice_; }
  CloseDeviceFn closeDevice() const override { return closeDevice_; }
  SendCmdFn sendCmd() const override { return sendCmd_; }
  DeviceHandle monitorDevice() const override { return monitorDevice_; }
  DeviceHandle& device() override { return device_; }
  char* modelName() override { return modelName_.data(); }
  void cleanUpCommand() override;
  void setBusy(bool busy) override { commandActive_ = busy; }
  void showLogWindow(const std::string& text) override {
    text_ = text;
    windowShown_ = true;
    doneShown_ = false;
  }
  void hideLogWindow() override { windowShown_ = false; }
  void setLogText(const std::string& text) override { text_ = text; }
  void showLogDone() override { doneShown_ = true; }
  void showError(const std::string& text, const std::string& caption) override { errors_.emplace_back(text, caption); }
  void showCommandError(int code, int captionCode) override;
  void startTicks(int periodMs) override { tickPeriodMs_ = periodMs; }
  void stopTicks() override { tickPeriodMs_ = 0; }

 private:
  void closeCommandDevice();

  DlLibraryLoader loader_;
  FirmwareLog log_;
  void* basic_ = nullptr;
  void* advanced_ = nullptr;
  FindQZDeviceFn findQZDevice_ = nullptr;
  FindHidDeviceFn findHidDevice_ = nullptr;
  CloseDeviceFn closeDevice_ = nullptr;
  SendCmdFn sendCmd_ = nullptr;
  DeviceHandle monitorDevice_ = kNoDevice;
  DeviceHandle device_ = kNoDevice;
  std::array<char, kModelNameSize> modelName_{};
  int tickPeriodMs_ = 0;  // 0: not ticking
  std::string text_;
  bool windowShown_ = false, doneShown_ = false, commandActive_ = false;
  std::vector<std::pair<std::string, std::string>> errors_;
  int ticks_ = 0;
  std::chrono::nanoseconds busy_{0}, wall_{0}, collection_{0}, longestTick_{0};
};

}  // namespace qz::toolkit::log
