// The device access library's driver exchange with the device-object client replaced by a
// scripted one, so a test can change the current device between a command's send and the
// read of its reply (as a second caller selecting another device would).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/driver_client.h"
#include "qz/basic.h"

namespace {

// Two controllers behind device objects; each answers a command on its own connection
// only, with its own mark in byte 4 of the reply.
struct Object {
  uint8_t mark;
  bool pending = false;
  uint8_t command[5] = {};
};
std::map<std::string, Object> g_objects;  // by object name
std::map<int, Object*> g_connections;     // by descriptor
std::function<void(int fd)> g_afterSend;  // runs once a command went out

}  // namespace

namespace qz::driver {

int connectObject(const char* path) {
  const char* slash = strrchr(path, '/');
  auto it = g_objects.find(slash ? slash + 1 : path);
  if (it == g_objects.end()) {
    errno = ENOENT;
    return -1;
  }
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd >= 0) g_connections[fd] = &it->second;
  return fd;
}

bool call(int fd, uint32_t code, const void* input, size_t, void* out, size_t cap, size_t* returned) {
  auto it = g_connections.find(fd);
  if (it == g_connections.end()) return false;
  Object& o = *it->second;
  *returned = 0;
  if (code == kVersionMajor || code == kVersionMinor || code == kVersionThird) {
    memset(out, 0, cap);
    *returned = cap;
    return true;
  }
  if (code == kSendOld || code == kSendNew) {
    memcpy(o.command, input, 5);
    o.pending = true;
    if (g_afterSend) g_afterSend(fd);
    return true;
  }
  if ((code == kReadOld || code == kReadNew) && cap == 5 && o.pending) {
    o.pending = false;
    auto* r = static_cast<uint8_t*>(out);
    memcpy(r, o.command, 5);
    r[4] = o.mark;
    *returned = 5;
    return true;
  }
  return false;
}

}  // namespace qz::driver

namespace {

std::vector<std::string> g_paths;
void Found(const char* path, const char*) { g_paths.push_back(path); }

struct LineCase {
  const char* pattern;  // the two objects' name pattern: USB or serial line
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.pattern; }

class DriverExchangeHandle : public ::testing::TestWithParam<LineCase> {
 protected:
  void TearDown() override { g_afterSend = nullptr; }
};

// The reply is read from the object the command was sent to, even when the current device
// has become another one meanwhile; reading the current device's object instead took the
// other controller's silence (or its reply) for this command's answer.
TEST_P(DriverExchangeHandle, ReadsTheReplyFromTheObjectItSentTo) {
  char first[32], second[32];
  snprintf(first, sizeof first, GetParam().pattern, 0);
  snprintf(second, sizeof second, GetParam().pattern, 1);
  g_objects.clear();
  g_objects[first] = Object{0xA1};
  g_objects[second] = Object{0xB2};
  g_paths.clear();
  ASSERT_EQ(EnumerateQZDevices(Found), 1);
  ASSERT_EQ(g_paths.size(), 2u);
  DeviceHandle a = QZ_NO_DEVICE, b = QZ_NO_DEVICE;
  ASSERT_EQ(OpenDevice(g_paths[0].c_str(), &a), 1);
  ASSERT_EQ(OpenDevice(g_paths[1].c_str(), &b), 1);
  ASSERT_NE(a, b);

  int32_t type = 0;
  g_afterSend = [&](int fd) {
    if (fd == int(a)) {
      EXPECT_EQ(GetDeviceType(b, &type), 1);  // selects the other device
    }
  };
  const uint8_t command[5] = {0xE0, 0x00, 0x3A, 0x00, 0x00};
  uint8_t reply[5] = {};
  EXPECT_EQ(SendCmd(a, command, reply), 1);
  EXPECT_EQ(reply[0], 0xE0);
  EXPECT_EQ(reply[4], 0xA1) << "the reply came from the other controller";
  g_afterSend = nullptr;

  // The other device still answers its own commands.
  EXPECT_EQ(SendCmd(b, command, reply), 1);
  EXPECT_EQ(reply[4], 0xB2);
  CloseDevice(a);
  CloseDevice(b);
}

INSTANTIATE_TEST_SUITE_P(Lines, DriverExchangeHandle,
                         ::testing::Values(LineCase{"QZUKRXM_API%d"}, LineCase{"QZSKRXM_API%d"}),
                         [](const auto& info) { return info.index == 0 ? "Usb" : "SerialLine"; });

}  // namespace
