#include "log/standalone.h"

#include "core/toolkit_core.h"
#include "desktop/controller_lock.h"

#include <thread>

namespace qz::toolkit::log {

StandaloneLog::StandaloneLog(LogEnvironment& env) : log_(env) {
  basic_ = loader_.load(kBasicLibraryFile);
  findQZDevice_ = QZ_BIND_EXPORT(loader_, basic_, FindQZDevice);
  findHidDevice_ = QZ_BIND_EXPORT(loader_, basic_, FindHidDevice);
  closeDevice_ = QZ_BIND_EXPORT(loader_, basic_, CloseDevice);
  sendCmd_ = QZ_BIND_EXPORT(loader_, basic_, SendCmd);
  // The vendor-driver controller comes first, as in the tray program. The find asks every
  // device object for its identity: not while another program of the kit holds them (the
  // log itself then refuses, naming the holder).
  qz::desktop::ControllerLocks locks;
  std::string busy;
  if (findQZDevice_ && locks.acquire(qz::desktop::controllerCandidates(true, false), kCommandLockWaitMs, &busy))
    findQZDevice_(&monitorDevice_, modelName_.data());
}

StandaloneLog::~StandaloneLog() {
  closeCommandDevice();
  if (monitorDevice_ != kNoDevice && closeDevice_) closeDevice_(monitorDevice_);
  log_.freeBuffers();
  loader_.unload(advanced_);
  loader_.unload(basic_);
}

void StandaloneLog::loadAdvancedLibrary() {
  if (!advanced_) advanced_ = loader_.load(kAdvancedLibraryFile);
}

// The watched controller stays the command handle and open, as in the tray program.
void StandaloneLog::closeCommandDevice() {
  if (device_ == kNoDevice || device_ == monitorDevice_) return;
  if (closeDevice_) closeDevice_(device_);
  device_ = kNoDevice;
}

void StandaloneLog::cleanUpCommand() {
  closeCommandDevice();
  log_.freeBuffers();
  loader_.unload(advanced_);
  advanced_ = nullptr;
}

void StandaloneLog::showCommandError(int code, int captionCode) {
  errors_.emplace_back(messageText(code), messageText(captionCode));
}

void StandaloneLog::start() { log_.run(*this); }

bool StandaloneLog::tick() {
  if (tickPeriodMs_ == 0) return false;
  log_.onTimer(*this);
  ++ticks_;
  return true;
}

void StandaloneLog::run(bool realTime) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  log_.run(*this);
  busy_ = collection_ = Clock::now() - start;
  auto due = Clock::now();
  while (tickPeriodMs_ != 0) {
    if (realTime) {
      due += std::chrono::milliseconds(tickPeriodMs_);
      if (due < Clock::now()) due = Clock::now();  // a late tick does not make up for itself
      std::this_thread::sleep_until(due);
    }
    const auto t = Clock::now();
    log_.onTimer(*this);
    const auto spent = Clock::now() - t;
    busy_ += spent;
    if (spent > longestTick_) longestTick_ = spent;
    ++ticks_;
  }
  wall_ = Clock::now() - start;
}

}  // namespace qz::toolkit::log
