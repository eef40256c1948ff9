// Answers served by hand on the two socket channels: a reply longer than the caller's
// buffer fails and writes nothing past it, an exact one arrives whole, and requests leave
// byte for byte. Each case runs with a small buffer and with one larger than 1 KB, the two
// receive paths of each channel. Answers are queued before the call, so nothing waits.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "driver/driver_client.h"
#include "hid/hid_layer.h"

namespace {

constexpr uint8_t kGuard = 0xCD;

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A listening SOCK_SEQPACKET socket in a private directory, and the one connection to it.
class Listener {
 public:
  explicit Listener(const std::string& name) {
    char tmpl[] = "/tmp/qz-answers-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/" + name;
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
  }
  ~Listener() {
    if (peer_ >= 0) close(peer_);
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }
  int accept() { return peer_ = ::accept(fd_, nullptr, nullptr); }
  void answer(const std::vector<uint8_t>& packet) const {
    ASSERT_EQ(send(peer_, packet.data(), packet.size(), MSG_NOSIGNAL), ssize_t(packet.size()));
  }
  // An answer that may find the connection closed.
  void tryAnswer(const std::vector<uint8_t>& packet) const { send(peer_, packet.data(), packet.size(), MSG_NOSIGNAL); }
  std::vector<uint8_t> request() const {
    std::vector<uint8_t> buf(70000);
    ssize_t n = recv(peer_, buf.data(), buf.size(), MSG_DONTWAIT);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1, peer_ = -1;
};

struct SizeCase {
  size_t capacity;
  size_t answered;  // data bytes in the answer
  bool ok;
};

class DriverAnswer : public ::testing::TestWithParam<SizeCase> {};

TEST_P(DriverAnswer, ComesWholeOrFailsWithoutWritingPastTheBuffer) {
  const SizeCase c = GetParam();
  Listener object("QZUKRXM_API0");
  const int fd = qz::driver::connectObject(object.path().c_str());
  ASSERT_GE(fd, 0);
  ASSERT_GE(object.accept(), 0);
  // Tags are handed out in order: the call takes the next one.
  const uint32_t tag = qz::driver::nextTag() + 1;
  std::vector<uint8_t> completion(8 + c.answered);
  putLe32(completion.data(), tag);
  for (size_t i = 0; i < c.answered; ++i) completion[8 + i] = uint8_t(i * 7 + 1);
  object.answer(completion);

  std::vector<uint8_t> out(c.capacity + 16, kGuard);
  size_t returned = 99;
  EXPECT_EQ(qz::driver::call(fd, qz::driver::kReadNew, nullptr, 0, out.data(), c.capacity, &returned), c.ok);
  if (c.ok) {
    EXPECT_EQ(returned, c.answered);
    for (size_t i = 0; i < c.answered; ++i) ASSERT_EQ(out[i], uint8_t(i * 7 + 1)) << "byte " << i;
  }
  for (size_t i = c.capacity; i < out.size(); ++i) ASSERT_EQ(out[i], kGuard) << "written past the buffer at " << i;
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DriverAnswer,
                         ::testing::Values(SizeCase{5, 5, true}, SizeCase{5, 3, true}, SizeCase{5, 6, false},
                                           SizeCase{0, 1, false}, SizeCase{2000, 2000, true},
                                           SizeCase{2000, 2001, false}));

TEST(DriverCall, LateCompletionOfAnotherTagIsDroppedAndTheOwnOneTaken) {
  Listener object("QZUKRXM_API0");
  const int fd = qz::driver::connectObject(object.path().c_str());
  ASSERT_GE(fd, 0);
  ASSERT_GE(object.accept(), 0);
  const uint32_t tag = qz::driver::nextTag() + 1;
  std::vector<uint8_t> late(8 + 5, 0xEE), own(8 + 5, 0x11);
  putLe32(late.data(), tag - 1);
  putLe32(late.data() + 4, 0);
  putLe32(own.data(), tag);
  putLe32(own.data() + 4, 0);
  object.answer(late);
  object.answer(own);
  uint8_t out[5] = {};
  size_t returned = 0;
  ASSERT_TRUE(qz::driver::call(fd, qz::driver::kReadNew, nullptr, 0, out, sizeof out, &returned));
  EXPECT_EQ(returned, 5u);
  EXPECT_EQ(out[0], 0x11);
  close(fd);
}

TEST(DriverCall, SilentObjectFailsTheCallAndEndedConnectionToo) {
  Listener object("QZUKRXM_API0");
  const int fd = qz::driver::connectObject(object.path().c_str());
  ASSERT_GE(fd, 0);
  ASSERT_GE(object.accept(), 0);
  uint8_t out[5];
  size_t returned = 0;
  EXPECT_FALSE(qz::driver::call(fd, qz::driver::kReadNew, nullptr, 0, out, sizeof out, &returned));
  close(fd);
  EXPECT_FALSE(qz::driver::call(fd, qz::driver::kReadNew, nullptr, 0, out, sizeof out, &returned));
}

// Virtual HID: the same through the HID layer.
class HidRig {
 public:
  Listener device{"hid#vid_1111&pid_2222#answers"};
  intptr_t handle = -1;
  HidRig() {
    setenv("QZ_VIRTUAL_HID_DIR", device.dir().c_str(), 1);
    setenv("QZ_NO_REAL_HID", "1", 1);
    handle = qz::hid::open("\\\\?\\hid#vid_1111&pid_2222#answers");
    if (handle >= 0) device.accept();
  }
  ~HidRig() {
    if (handle >= 0) qz::hid::close(handle);
  }
};

class HidAnswer : public ::testing::TestWithParam<SizeCase> {};

TEST_P(HidAnswer, ComesWholeOrFailsWithoutWritingPastTheBuffer) {
  const SizeCase c = GetParam();
  HidRig rig;
  ASSERT_GE(rig.handle, 0) << "cannot open the virtual device";
  std::vector<uint8_t> answer(4, 0);  // status 0, then the data
  for (size_t i = 0; i < c.answered; ++i) answer.push_back(uint8_t(i * 7 + 1));
  rig.device.answer(answer);

  std::vector<uint8_t> report(c.capacity + 16, kGuard);
  report[0] = 0;
  EXPECT_EQ(qz::hid::getFeature(rig.handle, report.data(), c.capacity), c.ok);
  if (c.ok) {
    for (size_t i = 0; i < c.answered; ++i) ASSERT_EQ(report[i], uint8_t(i * 7 + 1)) << "byte " << i;
  }
  for (size_t i = c.capacity; i < report.size(); ++i)
    ASSERT_EQ(report[i], kGuard) << "written past the buffer at " << i;
  if (!c.ok) {
    // A device that answered out of turn is cut off: a later answer could be taken for
    // the reply to a later request.
    rig.device.tryAnswer(answer);
    EXPECT_FALSE(qz::hid::getFeature(rig.handle, report.data(), c.capacity));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, HidAnswer,
                         ::testing::Values(SizeCase{6, 6, true}, SizeCase{6, 7, false}, SizeCase{6, 5, false},
                                           SizeCase{2000, 2000, true}, SizeCase{2000, 2001, false}));

TEST(HidRequest, LeavesByteForByteWithItsHeader) {
  for (size_t len : {size_t(6), size_t(1024), size_t(1025), size_t(4097)}) {
    SCOPED_TRACE(len);
    HidRig rig;
    ASSERT_GE(rig.handle, 0);
    std::vector<uint8_t> data(len);
    for (size_t i = 0; i < len; ++i) data[i] = uint8_t(i * 13 + 5);
    rig.device.answer({0, 0, 0, 0});
    ASSERT_TRUE(qz::hid::sendFeature(rig.handle, data.data(), len));
    std::vector<uint8_t> expected = {1, 0, 0, 0, uint8_t(len), uint8_t(len >> 8), 0, 0};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(rig.device.request(), expected);
  }
}

}  // namespace
