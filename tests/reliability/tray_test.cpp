// The tray program's device-change handling under floods and unrelated removals, and the
// file name it makes from a controller's model name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "log/firmware_log.h"

namespace qz::toolkit::testing {
namespace {

// A device broadcast record naming an interface, in 8-bit or UTF-16 characters.
std::vector<uint8_t> record(const std::string& name, bool wide) {
  std::vector<uint8_t> r(28, 0);
  r[4] = 5;
  for (char c : name) {
    r.push_back(uint8_t(c));
    if (wide) r.push_back(0);
  }
  r.push_back(0);
  r.push_back(0);
  const uint32_t size = uint32_t(r.size());
  memcpy(r.data(), &size, 4);
  return r;
}

// The watched controller's handle made a real connection to a device object named
// QZUKRXM_API0, so the program can learn which object it watches.
class Watched : public ::testing::Test {
 protected:
  std::string dir;
  int listener = -1;
  void SetUp() override {
    char tmpl[] = "/tmp/qz-watched-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s/QZUKRXM_API0", dir.c_str());
    listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    int client = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(dup2(client, int(FakeController::kDriverHandle)), int(FakeController::kDriverHandle));
    close(client);
    setenv("QZ_LOCK_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
    close(int(FakeController::kDriverHandle));
    close(listener);
    std::system(("rm -rf '" + dir + "'").c_str());
  }
};

TEST_F(Watched, ARemovalDropsTheWatchedControllerOnlyWhenItNamesIt) {
  struct Case {
    const char* name;
    bool wide;
    bool dropped;
  } cases[] = {
      {"\\\\?\\qz#vid_7a3d&pid_7480#QZUKRXM_API1", false, false},
      {"\\\\?\\qz#vid_7a3d&pid_7480#QZUKRXM_API1", true, false},
      {"\\\\?\\hid#vid_7a3d&pid_7480#hidraw3", false, false},
      {"\\\\?\\qz#vid_7a3d&pid_7480#QZUKRXM_API0", false, true},
      {"\\\\?\\qz#vid_7a3d&pid_7480#QZUKRXM_API0", true, true},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.setting.value = 1;
    rig.controller.driverPresent = true;
    rig.core.create(false, false);
    ASSERT_EQ(rig.core.monitorDevice(), FakeController::kDriverHandle);
    rig.controller.changeCode = kChangeRemoved;
    const auto r = record(c.name, c.wide);
    rig.core.onDeviceChange(kDeviceRemoveComplete, r.data());
    EXPECT_EQ(rig.core.monitorDevice(), c.dropped ? kNoDevice : FakeController::kDriverHandle)
        << c.name << (c.wide ? " (wide)" : "");
    EXPECT_EQ(rig.monitor.stops, c.dropped ? 1 : 0) << c.name;
    EXPECT_EQ(rig.controller.closed.size(), c.dropped ? 1u : 0u) << c.name;
  }
}

// Device objects appearing and leaving by the thousand: the library's thread hands over a
// bounded batch with one posted call, and the user-interface thread looks for a controller
// once per batch, not once per change.
TEST_F(Watched, AFloodOfDeviceChangesIsCoalescedIntoBoundedWork) {
  Rig rig;
  rig.setting.value = 1;
  rig.core.create(false, false);  // nothing to watch yet: every arrival would start a find
  ASSERT_NE(rig.controller.notifyCallback, nullptr);
  rig.controller.changeCode = kChangeArrived;
  const auto arrived = record("\\\\?\\qz#vid_7a3d&pid_7480#QZUKRXM_API5", false);
  const auto left = record("\\\\?\\qz#vid_7a3d&pid_7480#QZUKRXM_API5", true);
  std::thread library([&] {
    for (int i = 0; i < 20000; ++i)
      rig.controller.notifyCallback(rig.controller.notifyContext, i % 2 ? kDeviceRemoveComplete : kDeviceArrival,
                                    (i % 2 ? left : arrived).data());
  });
  library.join();
  EXPECT_LE(rig.dispatcher.pending(), 1u);
  rig.dispatcher.runAll();
  EXPECT_LE(rig.controller.deviceChanges.size(), 40u);
  // After the flood the program still reacts to the next change at once.
  rig.controller.driverPresent = true;
  rig.controller.notifyCallback(rig.controller.notifyContext, kDeviceArrival, arrived.data());
  rig.dispatcher.runAll();
  EXPECT_EQ(rig.core.monitorDevice(), FakeController::kDriverHandle);
}

TEST(LogFileName, ControllerTextsCannotLeaveTheDirectoryOrCarryControlCharacters) {
  struct Case {
    std::string model, file;
  } cases[] = {
      {"QZ4321A", "QZ4321A"},
      {"QZ4321/", "QZ4321_"},
      {"QZ4321\\", "QZ4321_"},
      {"QZ12\x1b", "QZ12_"},
      {std::string("QZ9\x7f"), "QZ9_"},
      {"QZ1\n", "QZ1_"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::fileNameFromModel(c.model), c.file) << c.model;
}

}  // namespace
}  // namespace qz::toolkit::testing
