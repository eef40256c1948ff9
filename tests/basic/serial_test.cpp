// The serial transport against simulated controllers on pseudo-terminals.
#include <chrono>
#include <cstdlib>
#include <string>

#include "sim_fixture.h"

using namespace qztest;
using qzsim::Fault;
using qzsim::kForever;
using qzsim::Packet;

namespace {

using Bytes = std::vector<uint8_t>;

class BasicSerial : public SimTest {
 protected:
  // A controller on port `port`, reached through QZ_COM<port>.
  qzsim::Device& line(int port, qzsim::Controller c = {}) {
    // Adds a pseudo-terminal controller named com<port> and exports its path as QZ_COM<port>. The
    // last argument of setenv, 1, replaces any earlier value.
    auto& dev = sim.addSerial(c, "com" + std::to_string(port));
    setenv(("QZ_COM" + std::to_string(port)).c_str(), dev.path().c_str(), 1);
    return dev;
  }
  // Keeps only the serial frames from the device's request log and drops every other kind of
  // request.
  static std::vector<Bytes> frames(const qzsim::Device& d) {
    std::vector<Bytes> out;
    for (auto& r : d.requests())
      if (r.op == qzsim::kSerialFrame) out.push_back(r.bytes);
    return out;
  }
  // Finds on the given port at 38400 unless a speed is given, and expects success.
  DeviceHandle find(int port, int speed = 38400) {
    DeviceHandle h = QZ_NO_DEVICE;
    char name[QZ_MODEL_NAME_SIZE];
    EXPECT_EQ(FindRSDevice(port, speed, &h, name), 1);
    return keep(h);
  }
};

TEST_F(BasicSerial, FindSendsTheFramedIdentityAndRemembersPortAndSpeed) {
  auto& dev = line(3);
  DeviceHandle h = QZ_NO_DEVICE;
  char name[QZ_MODEL_NAME_SIZE];
  ASSERT_EQ(FindRSDevice(3, 38400, &h, name), 1);
  keep(h);
  EXPECT_STREQ(name, "QZ4321A");
  ASSERT_EQ(frames(dev).size(), 1u);
  // The identity frame is the five command bytes plus a checksum: the bytes sum to 0xEE, and its
  // complement is 0x11.
  EXPECT_EQ(frames(dev)[0], (Bytes{0xEE, 0, 0, 0, 0, 0x11}));
  int32_t type = 0;
  ASSERT_EQ(GetDeviceType(h, &type), 1);
  EXPECT_EQ(type, QZ_TYPE_SERIAL);

  // FindPreDevice searches the same port at the same speed again.
  dev.clearRequests();
  DeviceHandle again = QZ_NO_DEVICE;
  // The handle is closed first because the port is opened exclusively; otherwise the repeated
  // search could not open it.
  CloseDevice(h);
  ASSERT_EQ(FindPreDevice(&again, name), 1);
  keep(again);
  // Exactly one new identity frame on com3 shows that the same port was searched again.
  EXPECT_EQ(frames(dev).size(), 1u);
}

TEST_F(BasicSerial, FramesCarryTheComplementOfTheSum) {
  auto& dev = line(1);
  DeviceHandle h = find(1);
  dev.clearRequests();
  uint8_t reply[5];
  ASSERT_EQ(SendCmd(h, Packet{0xF7, 0, 0, 0, 1}.data(), reply), 1);
  ASSERT_EQ(frames(dev).size(), 1u);
  // 0xF7 + 0x01 = 0xF8, and its complement 0x07 is the last byte of the frame.
  EXPECT_EQ(frames(dev)[0], (Bytes{0xF7, 0, 0, 0, 1, 0x07}));
  EXPECT_EQ(reply[0], 0xF7);
}

struct FaultCase {
  const char* what;
  Fault fault;
  int32_t result;
  // result is the expected return of SendCmd.
  size_t frames;  // frames the controller received
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }

class BasicSerialFaults : public BasicSerial, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(BasicSerialFaults, AreHandledByTheAttempts) {
  const auto& p = GetParam();
  auto& dev = line(2);
  DeviceHandle h = find(2);
  dev.clearRequests();
  dev.addFault(p.fault);
  uint8_t reply[5] = {9, 9, 9, 9, 9};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(SendCmd(h, Packet{0xE0, 0, 0xF0, 0, 0}.data(), reply), p.result) << p.what;
  // Every case, including five silent attempts, must finish within two seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << p.what;
  EXPECT_EQ(frames(dev).size(), p.frames) << p.what;
  if (p.result) {
    EXPECT_EQ(reply[0], 0xE0) << p.what;
  }
}

// Split replies are put back together from a single frame. A bad checksum or leading garbage costs
// one retry, so two frames. Silence uses all five attempts and returns 0.
INSTANTIATE_TEST_SUITE_P(
    Line, BasicSerialFaults,
    ::testing::Values(FaultCase{"reply in two halves", Fault::splitReply(0xE0, 2, 10), 1, 1},
                      FaultCase{"reply in six single bytes", Fault::splitReply(0xE0, 6, 3), 1, 1},
                      FaultCase{"wrong checksum is no answer", Fault::badChecksum(0xE0), 1, 2},
                      FaultCase{"garbage before the reply", Fault::garbage(0xE0, 3), 1, 2},
                      FaultCase{"silence costs five attempts", Fault::noAnswer(0xE0, kForever), 0, 5}),
    [](const auto& info) {
      std::string n = info.param.what;
      // gtest parameter names may hold only letters, digits and underscores, so every other
      // character becomes an underscore.
      for (char& c : n) c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

TEST_F(BasicSerial, BadPortsAndSpeedsFindNothing) {
  DeviceHandle h = QZ_NO_DEVICE;
  char name[QZ_MODEL_NAME_SIZE];
  // Port 0 and negative ports are refused outright.
  EXPECT_EQ(FindRSDevice(0, 38400, &h, name), 0);
  EXPECT_EQ(FindRSDevice(-2, 38400, &h, name), 0);
  setenv("QZ_COM7", "/nonexistent/tty", 1);
  // The variable names a path that does not exist, so the port cannot be opened.
  EXPECT_EQ(FindRSDevice(7, 38400, &h, name), 0);
  line(8);
  EXPECT_EQ(FindRSDevice(8, 12345, &h, name), 0) << "a speed termios does not know";
  EXPECT_EQ(h, QZ_NO_DEVICE);
}

TEST_F(BasicSerial, PortIsOpenedExclusively) {
  line(5);
  // The first find keeps port 5 open, so the second find on it must fail.
  find(5);
  DeviceHandle second = QZ_NO_DEVICE;
  char name[QZ_MODEL_NAME_SIZE];
  EXPECT_EQ(FindRSDevice(5, 38400, &second, name), 0);
}

TEST_F(BasicSerial, FindPreDeviceFollowsTheLastTransport) {
  // After a HID find it runs the HID search.
  auto& hid = sim.addHid(Hid(0x7480));
  DeviceHandle h = QZ_NO_DEVICE;
  char name[QZ_MODEL_NAME_SIZE];
  ASSERT_EQ(FindHidDevice(&h, name), 1);
  keep(h);
  hid.clearRequests();
  DeviceHandle again = QZ_NO_DEVICE;
  ASSERT_EQ(FindPreDevice(&again, name), 1);
  keep(again);
  EXPECT_FALSE(hid.requests().empty());

  // After a driver find that found nothing on USB it searches all four patterns again.
  auto& lineObject = sim.addDriverObject(qzsim::Controller{}, "QZSKRXM_API0");
  // This driver find reaches the QZSKRXM_API0 object, not a USB one.
  ASSERT_EQ(FindQZDevice(&h, name), 1);
  keep(h);
  lineObject.clearRequests();
  // The USB object is added only after that find. FindPreDevice reaching it, with type
  // QZ_TYPE_DRIVER_USB, shows that the search runs over again.
  auto& usbObject = sim.addDriverObject(qzsim::Controller{}, "QZUKRXM_API0");
  ASSERT_EQ(FindPreDevice(&again, name), 1);
  keep(again);
  int32_t type = 0;
  ASSERT_EQ(GetDeviceType(again, &type), 1);
  EXPECT_EQ(type, QZ_TYPE_DRIVER_USB);
  EXPECT_FALSE(usbObject.requests().empty());

  // After a serial find at 19200 it searches that port at that speed.
  auto& dev = line(6);
  ASSERT_EQ(FindRSDevice(6, 19200, &h, name), 1);
  // Closed so that FindPreDevice can reopen the port, which is opened exclusively.
  CloseDevice(h);
  dev.clearRequests();
  ASSERT_EQ(FindPreDevice(&again, name), 1);
  keep(again);
  EXPECT_EQ(frames(dev).size(), 1u);
}

}  // namespace
