// Where qztool monitor's reports and device changes come from, each made readable on a
// descriptor for the event loop: controllers plugged in and removed, work handed over from
// the reading threads, and the input reports of a HID interface.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/touch_monitor.h"
#include "hid/hid_layer.h"
#include "qz/other.h"
#include "report_queue.h"

namespace qztool {

// Arrivals and removals of controllers, as RegisterNotify reports them and QZDeviceChange
// classifies them.
class Arrivals {
 public:
  Arrivals();
  ~Arrivals();
  bool start();
  int fd() const { return fd_; }
  // Clears the descriptor; true when the controller at path was among the removals since.
  bool takeRemoved(const std::string& path);

 private:
  static void onChange(void* ctx, uint32_t event, const void* record);
  int fd_;
  QZNotifyHandle handles_[3] = {};
  std::mutex mutex_;
  std::vector<std::string> removed_;
};

// Work handed to the loop's thread, which wakes on the descriptor.
class MainQueue : public qz::toolkit::Dispatcher {
 public:
  MainQueue();
  ~MainQueue() override;
  int fd() const { return fd_; }
  void post(std::function<void()> fn) override;
  void runPending();
  void drop();

 private:
  int fd_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

// Input reports of one HID interface on a thread of its own, through the same HID layer the
// device access library uses (a second opening of the interface). report gets the touch
// state byte, gone the end of the reports, both on the loop's thread.
class HidWatch {
 public:
  HidWatch(MainQueue& queue, std::function<void(uint8_t)> report, std::function<void()> gone)
      : queue_(queue), report_(std::move(report)), gone_(std::move(gone)) {}
  ~HidWatch() { stop(); }
  bool start(const std::string& path);
  void stop();

 private:
  void loop();
  void push(uint8_t byte);
  void drain();

  static constexpr size_t kMaxPending = 256;
  ReportQueue pending_{kMaxPending};
  MainQueue& queue_;
  std::function<void(uint8_t)> report_;
  std::function<void()> gone_;
  intptr_t handle_ = qz::hid::kNoHandle;
  bool filter_ = false;
  std::vector<uint8_t> ids_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qztool
