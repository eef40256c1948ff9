// Device notifications with real inotify events: device sockets appear in and leave
// temporary driver and virtual-HID directories while the watches run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "qz/other.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using qztest::TempDir;

// Holds one delivered callback: the event code and a copy of the whole record. name() reads the
// zero-terminated name that starts at QZ_BROADCAST_NAME_OFFSET, and guid() takes the 16 bytes at
// offset 12, which the tests compare with the class constants below.
struct Event {
  uint32_t code;
  std::string record;  // the whole broadcast record
  std::string name() const { return record.c_str() + QZ_BROADCAST_NAME_OFFSET; }
  std::string guid() const { return record.substr(12, 16); }
  // Runs the record through QZDeviceChange with r preset to 42, which no case expects, so a call
  // that leaves the result unwritten fails the comparison.
  int32_t decision() const {
    int32_t r = 42;
    QZDeviceChange(code, record.data(), &r);
    return r;
  }
};

// Collects the callbacks of one registration.
class Recorder {
 public:
  // The record's first four bytes give its total length, so exactly that many bytes are copied
  // before the callback returns. The queue is shared with next(), hence the lock, and notify_all
  // wakes a next() that is waiting.
  static void callback(void* ctx, uint32_t event, const void* record) {
    auto* self = static_cast<Recorder*>(ctx);
    uint32_t size;
    memcpy(&size, record, 4);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back({event, std::string(static_cast<const char*>(record), size)});
    self->cv_.notify_all();
  }

  // Returns events strictly in arrival order, waiting up to wait for one to come; nullopt means
  // nothing arrived in time. An event a test leaves unread is the first one its next call returns.
  std::optional<Event> next(std::chrono::milliseconds wait = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, wait, [&] { return !events_.empty(); })) return std::nullopt;
    Event e = events_.front();
    events_.pop_front();
    return e;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> events_;
};

// A bound SEQPACKET socket at path for as long as the object lives (or until remove()).
class DeviceSocket {
 public:
  // Binding a Unix socket creates the file at path, and that file is what the watched directories
  // react to. snprintf cuts a path longer than sun_path short, so it would bind elsewhere; bound_
  // is true only if both socket and bind succeeded.
  explicit DeviceSocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~DeviceSocket() {
    remove();
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  // Unlinks only a path this object bound, so a failed bind never deletes another file; a second
  // call does nothing, which the destructor relies on.
  void remove() {
    if (bound_) unlink(path_.c_str());
    bound_ = false;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

constexpr uint8_t kUsbClass[16] = QZ_CLASS_DRIVER_USB;
constexpr uint8_t kSerialClass[16] = QZ_CLASS_DRIVER_SERIAL;
constexpr uint8_t kHidClass[16] = QZ_CLASS_HID;
// The class GUIDs as 16-byte strings, comparable with Event::guid().
const std::string kUsbGuid(reinterpret_cast<const char*>(kUsbClass), 16);
const std::string kSerialGuid(reinterpret_cast<const char*>(kSerialClass), 16);
const std::string kHidGuid(reinterpret_cast<const char*>(kHidClass), 16);

// Checks the header's size against the copied length, the device type and the reserved field, and
// that exactly two zero bytes follow the name. ASSERT_GE here returns only from this helper, not
// from the test.
void expectRecordShape(const Event& e) {
  const std::string& r = e.record;
  ASSERT_GE(r.size(), size_t(QZ_BROADCAST_NAME_OFFSET + 2));
  QZDeviceBroadcast head;
  memcpy(&head, r.data(), sizeof head);
  EXPECT_EQ(head.size, r.size());
  EXPECT_EQ(head.deviceType, uint32_t(QZ_DEVICE_TYPE_INTERFACE));
  EXPECT_EQ(head.reserved, 0u);
  EXPECT_EQ(r.size(), QZ_BROADCAST_NAME_OFFSET + e.name().size() + 2) << "two zero bytes end it";
  EXPECT_EQ(r.substr(r.size() - 2), std::string(2, '\0'));
}

class Notify : public ::testing::Test {
 protected:
  // The library reads these variables, so they must be set before RegisterNotify; QZ_NO_REAL_HID
  // keeps the machine's real HID devices out of the events.
  void SetUp() override {
    setenv("QZ_DRIVER_DIR", driver.path().c_str(), 1);
    setenv("QZ_VIRTUAL_HID_DIR", hid.path().c_str(), 1);
    setenv("QZ_NO_REAL_HID", "1", 1);
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the watches stop before the temporary
    // directories are deleted.
    UnRegisterNotify(handles);
    unsetenv("QZ_DRIVER_DIR");
    unsetenv("QZ_VIRTUAL_HID_DIR");
  }
  TempDir driver, hid;
  Recorder rec;
  // The tests expect slots 0 and 1 to stay null when the driver directory cannot be watched, and
  // slot 2 when there is no HID source.
  QZNotifyHandle handles[3] = {nullptr, nullptr, nullptr};
};

TEST_F(Notify, DeviceSocketsArriveAndLeaveAsBroadcastRecords) {
  // RegisterNotify returns 1 even when no watch can start (see the last test), so only the handle
  // checks prove that the watches run.
  ASSERT_EQ(RegisterNotify(Recorder::callback, &rec, handles), 1);
  ASSERT_NE(handles[0], nullptr);
  ASSERT_NE(handles[1], nullptr);
  ASSERT_NE(handles[2], nullptr);

  struct Case {
    std::string path;
    const std::string& guid;
    std::string name;
    int32_t arrival, removal;  // what QZDeviceChange decides
  };
  const Case cases[] = {
      {driver / "QZUKRXM_API0", kUsbGuid, "\\\\?\\qz#vid_7a3d&pid_7480#QZUKRXM_API0", 1, 0},
      {driver / "QZU2K_API3", kUsbGuid, "\\\\?\\qz#vid_7a3d&pid_2150#QZU2K_API3", 1, 0},
      {driver / "QZSKRXM_API15", kSerialGuid, "\\\\?\\qz#vid_7a3d&pid_7480#QZSKRXM_API15", 1, 0},
      {driver / "QZS2K_API9", kSerialGuid, "\\\\?\\qz#vid_7a3d&pid_2150#QZS2K_API9", 1, 0},
      {hid / "hid#vid_7a3d&pid_7413#sim0", kHidGuid, "\\\\?\\hid#vid_7a3d&pid_7413#sim0", 1, 0},
      // Reported like any HID interface; the decision rejects it.
      {hid / "hid#vid_046d&pid_c52b#mouse", kHidGuid, "\\\\?\\hid#vid_046d&pid_c52b#mouse", -1, -1},
  };
  // Each socket must produce an arrival and then a removal with the same name before the next case
  // starts; a missing or extra event shifts every later comparison. The mouse from another vendor
  // still arrives and leaves, but its decision is -1 both times.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSocket s(c.path);
    ASSERT_TRUE(s.bound());
    auto arrived = rec.next();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->code, QZ_DEVICE_ARRIVAL);
    EXPECT_EQ(arrived->name(), c.name);
    EXPECT_EQ(arrived->guid(), c.guid);
    expectRecordShape(*arrived);
    EXPECT_EQ(arrived->decision(), c.arrival);

    s.remove();
    auto left = rec.next();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->code, QZ_DEVICE_REMOVE_COMPLETE);
    EXPECT_EQ(left->name(), c.name);
    EXPECT_EQ(left->decision(), c.removal);
  }
}

// Every rejected entry is made and removed inside the block; had any of them been reported, its
// arrival or removal would come before the marker's arrival.
TEST_F(Notify, OtherEntriesAreNotReported) {
  ASSERT_EQ(RegisterNotify(Recorder::callback, &rec, handles), 1);
  {
    DeviceSocket a(driver / "QZUKRXM_API16");  // instances end at 15
    DeviceSocket b(driver / "QZUKRXM_API01");
    DeviceSocket c(driver / "QZXKRXM_API0");
    DeviceSocket d(hid / "hid#vid_7a3d&pid_7413");  // no tail
    DeviceSocket e(hid / "QZUKRXM_API0");          // a driver name in the HID directory
    // A regular file with a valid name must not be reported either.
    qztest::writeFile(driver / "QZUKRXM_API1", "not a socket");
  }
  // A marker that is reported: everything before it was passed over.
  DeviceSocket marker(driver / "QZUKRXM_API2");
  auto e = rec.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name(), "\\\\?\\qz#vid_7a3d&pid_7480#QZUKRXM_API2");
  EXPECT_EQ(e->code, QZ_DEVICE_ARRIVAL);
}

// The driver directory does not exist yet when the watch starts, yet handle 0 is set; the arrival
// comes only once, even though the directory was created just before the socket.
TEST_F(Notify, DriverDirectoryMadeAfterRegistrationIsWatched) {
  const std::string later = driver / "later";
  setenv("QZ_DRIVER_DIR", later.c_str(), 1);
  ASSERT_EQ(RegisterNotify(Recorder::callback, &rec, handles), 1);
  ASSERT_NE(handles[0], nullptr);
  ASSERT_EQ(mkdir(later.c_str(), 0700), 0);
  DeviceSocket s(later + "/QZUKRXM_API1");
  auto e = rec.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name(), "\\\\?\\qz#vid_7a3d&pid_7480#QZUKRXM_API1");
  EXPECT_EQ(e->code, QZ_DEVICE_ARRIVAL);
  EXPECT_FALSE(rec.next(200ms)) << "reported once";

  // The directory goes and comes back: the watch follows it.
  s.remove();
  // Consumes the removal, so the next event read belongs to the recreated directory.
  ASSERT_TRUE(rec.next());
  ASSERT_EQ(rmdir(later.c_str()), 0);
  ASSERT_EQ(mkdir(later.c_str(), 0700), 0);
  DeviceSocket again(later + "/QZUKRXM_API2");
  auto back = rec.next();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name(), "\\\\?\\qz#vid_7a3d&pid_7480#QZUKRXM_API2");
}

// After unregistering, a new socket produces no callback within 200 ms; unregistering again with
// null slots, or with no array at all, still returns 1.
TEST_F(Notify, UnregisteringStopsTheCallbacksAndClearsTheHandles) {
  ASSERT_EQ(RegisterNotify(Recorder::callback, &rec, handles), 1);
  EXPECT_EQ(UnRegisterNotify(handles), 1);
  EXPECT_EQ(handles[0], nullptr);
  EXPECT_EQ(handles[1], nullptr);
  EXPECT_EQ(handles[2], nullptr);
  DeviceSocket s(driver / "QZUKRXM_API0");
  EXPECT_FALSE(rec.next(200ms));
  EXPECT_EQ(UnRegisterNotify(handles), 1) << "null handles are left alone";
  EXPECT_EQ(UnRegisterNotify(nullptr), 1);
}

// A callback that unregisters its own handles while it runs.
struct SelfStopping {
  // The handles, the counter and the condition variable are shared between the test thread and the
  // callback, and mutex guards them all.
  QZNotifyHandle handles[3] = {nullptr, nullptr, nullptr};
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  // Takes the mutex before unregistering; the test holds it during RegisterNotify, so a callback
  // that comes early waits until the handles have been written.
  static void callback(void* ctx, uint32_t, const void*) {
    auto* self = static_cast<SelfStopping*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    UnRegisterNotify(self->handles);
    ++self->calls;
    self->cv.notify_all();
  }
};

TEST_F(Notify, CallbackMayUnregister) {
  SelfStopping self;
  {
    std::lock_guard<std::mutex> lock(self.mutex);
    // Registering under the lock keeps the callback from reading self.handles before
    // RegisterNotify fills them.
    ASSERT_EQ(RegisterNotify(SelfStopping::callback, &self, self.handles), 1);
  }
  DeviceSocket a(driver / "QZUKRXM_API0");
  std::unique_lock<std::mutex> lock(self.mutex);
  ASSERT_TRUE(self.cv.wait_for(lock, 5s, [&] { return self.calls > 0; }));
  EXPECT_EQ(self.handles[0], nullptr);
  EXPECT_EQ(self.handles[2], nullptr);
  // The lock is dropped so a second callback could run if one came; calls must still be 1 after
  // the second socket and 200 ms.
  lock.unlock();
  DeviceSocket b(driver / "QZUKRXM_API1");
  std::this_thread::sleep_for(200ms);
  lock.lock();
  EXPECT_EQ(self.calls, 1);
}

// A driver directory whose parents are missing and no virtual HID directory leave all three slots
// null, and RegisterNotify still returns 1.
TEST_F(Notify, WatchesThatCannotStartLeaveNullHandles) {
  setenv("QZ_DRIVER_DIR", "/nonexistent-qz/a/b", 1);
  unsetenv("QZ_VIRTUAL_HID_DIR");
  ASSERT_EQ(RegisterNotify(Recorder::callback, &rec, handles), 1);
  EXPECT_EQ(handles[0], nullptr);
  EXPECT_EQ(handles[1], nullptr);
  EXPECT_EQ(handles[2], nullptr) << "real HID hidden and no virtual directory";

  setenv("QZ_DRIVER_DIR", driver.path().c_str(), 1);
  // The slots start non-null, so the test can see that a null callback clears them instead of
  // leaving them as they were.
  QZNotifyHandle other[3] = {&rec, &rec, &rec};
  EXPECT_EQ(RegisterNotify(nullptr, &rec, other), 1);
  EXPECT_EQ(other[0], nullptr);
  EXPECT_EQ(other[1], nullptr);
  EXPECT_EQ(other[2], nullptr);
  EXPECT_EQ(RegisterNotify(Recorder::callback, &rec, nullptr), 1);
}

}  // namespace
