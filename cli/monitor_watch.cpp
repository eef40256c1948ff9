/*
 * Turns controller removals and HID input reports into work on the loop's thread, each signalled
 * through an eventfd the loop polls. Arrivals stores removed names from the notification callback
 * and wakes its descriptor; takeRemoved clears both. MainQueue keeps posted functions under a
 * mutex and runs them when its descriptor is read. HidWatch reads reports on its own thread, keeps
 * the touch-state byte of wanted reports, and hands bytes through a ReportQueue and MainQueue, so
 * report_ and gone_ run on the loop's thread.
 */
#include "monitor_watch.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "core/raw_input.h"
#include "hid/hid_layer.h"
#include "hid/hid_report.h"

namespace qztool {

Arrivals::Arrivals() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Arrivals::~Arrivals() {
  UnRegisterNotify(handles_);
  if (fd_ >= 0) close(fd_);
}

bool Arrivals::start() {
  if (fd_ < 0) return false;
  RegisterNotify(&Arrivals::onChange, this, handles_);
  // Succeeds when at least one of the three registrations returned a handle.
  return handles_[0] || handles_[1] || handles_[2];
}

bool Arrivals::takeRemoved(const std::string& path) {
  // Reading resets the eventfd counter so the descriptor stops being readable; being nonblocking,
  // an already empty counter just fails the read.
  uint64_t n;
  (void)!read(fd_, &n, sizeof n);
  std::vector<std::string> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping lets the comparison run without the lock while the callback keeps adding.
    removed.swap(removed_);
  }
  // The record names a device object by "...#QZUKRXM_API0" and a hidraw node by its
  // interface path: compare the last part.
  const size_t cut = path.find_last_of("/#");
  const std::string tail = path.substr(cut == std::string::npos ? 0 : cut + 1);
  for (const auto& name : removed)
    if (name == path || name.substr(name.rfind('#') + 1) == tail) return true;
  return false;
}

namespace {

// The interface name at offset 28, in 8-bit or 16-bit characters, within the record's size.
std::string nameOf(const void* record) {
  const auto* b = static_cast<const uint8_t*>(record);
  uint32_t size = 0;
  memcpy(&size, b, 4);
  // Caps the scan at 520 name bytes after the 28-byte header.
  if (size > 28 + 520) size = 28 + 520;
  // A zero second name byte is taken as the high byte of a 16-bit character; only low bytes are
  // kept.
  const bool wide = size > 29 && b[29] == 0;
  std::string name;
  for (uint32_t i = 28; i + (wide ? 1 : 0) < size && b[i]; i += wide ? 2 : 1) name += char(b[i]);
  return name;
}

}  // namespace

void Arrivals::onChange(void* ctx, uint32_t event, const void* record) {
  auto* self = static_cast<Arrivals*>(ctx);
  int32_t result = -1;
  QZDeviceChange(event, record, &result);
  // Only result 0 records a name; any other non-negative result just wakes the loop.
  if (result < 0) return;
  if (result == 0) {
    std::lock_guard<std::mutex> lock(self->mutex_);
    // At most 64 names wait between takes; the wake happens regardless.
    if (self->removed_.size() < 64) self->removed_.push_back(nameOf(record));
  }
  uint64_t one = 1;
  (void)!write(self->fd_, &one, sizeof one);
}

MainQueue::MainQueue() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MainQueue::~MainQueue() {
  if (fd_ >= 0) close(fd_);
}

void MainQueue::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
}

void MainQueue::runPending() {
  uint64_t n;
  (void)!read(fd_, &n, sizeof n);
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock, so fn may post again without deadlock.
    fn();
  }
}

void MainQueue::drop() {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
}

namespace {

// A hidraw interface's touch-screen collection, from its report descriptor: when it numbers
// its reports, only those of the collection carry the touch state.
std::vector<uint8_t> touchReportIds(const std::string& path, bool* filter) {
  *filter = false;
  const size_t hash = path.rfind('#');
  const std::string node = hash == std::string::npos ? "" : path.substr(hash + 1);
  if (node.rfind("hidraw", 0) != 0 || node.find('/') != std::string::npos) return {};
  qz::hid::HidrawNode n;
  qz::hid::readHidrawNode("/sys/class/hidraw/" + node, &n);
  *filter = n.touch.present && n.touch.numbered;
  return n.touch.reportIds;
}

}  // namespace

bool HidWatch::start(const std::string& path) {
  handle_ = qz::hid::open(path.c_str());
  if (handle_ == qz::hid::kNoHandle) return false;
  ids_ = touchReportIds(path, &filter_);
  // ids_ and filter_ are set before the thread starts, so loop reads them unlocked.
  thread_ = std::thread([this] { loop(); });
  return true;
}

void HidWatch::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // Closed only after the join, so the reading thread never uses a closed handle.
  if (handle_ != qz::hid::kNoHandle) qz::hid::close(handle_);
  handle_ = qz::hid::kNoHandle;
}

void HidWatch::loop() {
  uint8_t buf[1024];
  while (!stop_) {
    // A short wait, so that stop() is seen soon; an unanswered request stays pending.
    const int n = qz::hid::readInput(handle_, buf, sizeof buf, 100);
    if (n < 0) {
      // A read error posts gone_ once and ends the thread; stop() still joins it.
      queue_.post(gone_);
      return;
    }
    // buf[0] is the report ID and buf[1] the state byte.
    if (n < 2) continue;
    bool wanted = !filter_;
    for (uint8_t id : ids_) wanted = wanted || id == buf[0];
    if (wanted) push(buf[1]);
  }
}

void HidWatch::push(uint8_t byte) {
  // Only the first push after a take posts a drain, so one drain serves each batch.
  if (pending_.push(byte)) queue_.post([this] { drain(); });
}

void HidWatch::drain() {
  for (uint8_t b : pending_.take()) report_(b);
}

}  // namespace qztool
