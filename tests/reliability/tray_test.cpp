// The tray program's device-change handling under floods and unrelated removals, the file
// name it makes from a controller's model name, a controller slow to answer its find, and a
// sibling that asked for hands-off and was killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/device_worker.h"
#include "core/texts.h"
#include "desktop/named_lock.h"
#include "fakes.h"
#include "log/firmware_log.h"
#include "temp_dir.h"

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
  qztest::TempDir tmp{"qz-watched"};
  std::string dir = tmp.path();
  int listener = -1;
  void SetUp() override {
    ASSERT_FALSE(dir.empty());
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

// A private directory for lock files and names, as the session's runtime directory is.
class PrivateLocks : public ::testing::Test {
 protected:
  qztest::TempDir tmp{"qz-tray"};
  std::string dir = tmp.path();
  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    setenv("QZ_LOCK_DIR", dir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
};

// A find of the vendor-driver controller that does not answer until the test lets it.
struct SlowFind {
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
  bool basicLoadedAtEnd = false;
  FakeLoader* loader = nullptr;

  void waitEntered(int n) {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
};
SlowFind* g_slow = nullptr;

int32_t slowFindQZDevice(DeviceHandle* h, char* name) {
  {
    std::unique_lock<std::mutex> l(g_slow->m);
    ++g_slow->entered;
    g_slow->cv.notify_all();
    g_slow->cv.wait(l, [] { return g_slow->open; });
    g_slow->basicLoadedAtEnd = g_slow->loader->loaded.count(kBasicLibraryFile) != 0;
  }
  return fns::FindQZDevice(h, name);
}

// The program's wiring: a worker thread for the find, the test's thread as the
// user-interface thread running what is posted to it.
struct WorkerRig {
  FakeController controller;
  FakeView view;
  FakeTimers timers;
  FakeLoader loader;
  FakeSetting setting;
  FakeMonitor monitor;
  qztest::QueueDispatcher dispatcher;
  SlowFind slow;
  ThreadWorker worker;
  ToolKitCore core{CoreDeps{view, timers, loader, setting, monitor, dispatcher, &worker}};

  WorkerRig() {
    g_controller = &controller;
    g_slow = &slow;
    slow.loader = &loader;
    timers.core = &core;
    loader.libraries[kBasicLibraryFile]["FindQZDevice"] = reinterpret_cast<void*>(&slowFindQZDevice);
  }
  ~WorkerRig() {
    slow.release();
    core.closeProgram();
    g_slow = nullptr;
    g_controller = nullptr;
  }
  // Lets the find answer and runs what it posted back.
  void answer() {
    slow.release();
    worker.wait();
    dispatcher.runAll();
  }
};

struct CountingLog : LogComponent {
  int runs = 0;
  void run(LogHost&) override { ++runs; }
  void onTimer(LogHost&) override {}
  void freeBuffers() override {}
};

TEST_F(PrivateLocks, AControllerSlowToAnswerItsFindDoesNotHoldUpTheUserInterface) {
  CountingLog log;  // outlives the rig, whose end frees the log's buffers
  WorkerRig rig;
  rig.core.setLogComponent(&log);
  rig.setting.value = 1;
  rig.controller.driverPresent = true;
  rig.controller.hidPresent = true;
  rig.core.create(false, false);  // returns while the find waits for the controller
  rig.slow.waitEntered(1);
  EXPECT_TRUE(rig.core.finding());
  EXPECT_EQ(rig.core.monitorDevice(), kNoDevice);

  // Meanwhile the user-interface thread goes on: the menu opens without asking the
  // controller, a reset and the log say why they cannot run, arrivals start no second find.
  rig.core.onTrayCallback(kRightButtonUp);
  ASSERT_EQ(rig.view.menus.size(), 1u);
  EXPECT_FALSE(rig.view.menus[0].waterEnabled);
  rig.view.answer = [] { return true; };
  rig.core.onResetKeys();
  rig.core.onLogKeys();
  ASSERT_EQ(rig.view.errors.size(), 2u);
  EXPECT_EQ(rig.view.errors[0].first, text::kFinding);
  EXPECT_EQ(rig.view.errors[0].second, text::kStr607);
  EXPECT_EQ(log.runs, 0);
  EXPECT_TRUE(rig.controller.pcap.empty());
  EXPECT_TRUE(rig.controller.sent.empty());
  EXPECT_TRUE(rig.controller.opened.empty());
  rig.controller.changeCode = kChangeArrived;
  rig.core.onDeviceChange(kDeviceArrival, nullptr);
  rig.dispatcher.runAll();
  EXPECT_EQ(rig.core.monitorDevice(), kNoDevice);

  rig.answer();
  EXPECT_FALSE(rig.core.finding());
  EXPECT_EQ(rig.slow.entered, 1);
  EXPECT_EQ(rig.core.monitorDevice(), FakeController::kDriverHandle);
  EXPECT_STREQ(rig.core.modelName(), "QZ7480");
  EXPECT_EQ(rig.monitor.starts, std::vector<DeviceHandle>{FakeController::kDriverHandle});
  EXPECT_FALSE(rig.timers.isRunning(kTimerArrival));
  // And the commands work again.
  rig.core.onTrayCallback(kRightButtonUp);
  EXPECT_TRUE(rig.view.menus.back().waterEnabled);
  rig.core.onLogKeys();
  EXPECT_EQ(log.runs, 1);
}

// A find that ends without a controller, or with one that left while it ran: the program
// looks again for a while as after any arrival, and keeps no handle of a removed controller.
TEST_F(PrivateLocks, WhatAFindOnTheWorkerEndsWithDecidesTheNextStep) {
  struct Case {
    const char* name;
    bool present;
    bool arrivalMeanwhile;
    bool removalMeanwhile;
    bool watched;
    bool lookingAgain;
  } cases[] = {
      {"found", true, false, false, true, false},
      {"nothing at start", false, false, false, false, false},
      {"nothing, but a controller arrived meanwhile", false, true, false, false, true},
      {"found, but a controller left meanwhile", true, false, true, false, true},
      {"nothing, and a controller left meanwhile", false, false, true, false, false},
  };
  for (const Case& c : cases) {
    WorkerRig rig;
    rig.controller.driverPresent = c.present;
    rig.core.create(false, false);
    rig.slow.waitEntered(1);
    if (c.arrivalMeanwhile) {
      rig.controller.changeCode = kChangeArrived;
      rig.core.onDeviceChange(kDeviceArrival, nullptr);
    }
    if (c.removalMeanwhile) {
      rig.controller.changeCode = kChangeRemoved;
      rig.core.onDeviceChange(kDeviceRemoveComplete, nullptr);
    }
    rig.answer();
    EXPECT_EQ(rig.core.monitorDevice(), c.watched ? FakeController::kDriverHandle : kNoDevice) << c.name;
    EXPECT_EQ(rig.timers.isRunning(kTimerArrival), c.lookingAgain) << c.name;
    const bool closed = std::count(rig.controller.closed.begin(), rig.controller.closed.end(),
                                   FakeController::kDriverHandle) != 0;
    EXPECT_EQ(closed, c.present && !c.watched) << c.name;
    if (c.lookingAgain) {
      // The next look runs on the worker too, and finds the controller now there.
      rig.controller.driverPresent = true;
      rig.timers.advance(kArrivalRetryMs);
      rig.worker.wait();
      rig.dispatcher.runAll();
      EXPECT_EQ(rig.core.monitorDevice(), FakeController::kDriverHandle) << c.name;
      EXPECT_FALSE(rig.timers.isRunning(kTimerArrival)) << c.name;
    }
  }
}

// Ending the program while a find waits: the library stays loaded until the find is done,
// and the controller it found is closed rather than left open.
TEST_F(PrivateLocks, EndingWhileAFindWaitsKeepsTheLibraryUntilItEndsAndClosesItsController) {
  WorkerRig rig;
  rig.controller.driverPresent = true;
  rig.core.create(false, false);
  rig.slow.waitEntered(1);
  std::thread ui([&] { rig.core.closeProgram(); });
  rig.slow.release();
  ui.join();
  EXPECT_TRUE(rig.slow.basicLoadedAtEnd);
  EXPECT_EQ(rig.loader.loaded.count(kBasicLibraryFile), 0u);
  EXPECT_EQ(rig.controller.closed, std::vector<DeviceHandle>{FakeController::kDriverHandle});
  rig.dispatcher.runAll();  // the posted result finds the program gone and does nothing
  EXPECT_EQ(rig.core.monitorDevice(), kNoDevice);
  EXPECT_TRUE(rig.monitor.starts.empty());
}

// A sibling program that asks for hands-off, holding its name as qztool does (or not), and
// then is killed without a word.
TEST_F(PrivateLocks, ASiblingKilledAfterAskingForHandsOffGivesTheControllerBack) {
  struct Case {
    const char* name;
    bool holdsName;
    bool resumes;
  } cases[] = {
      {"holds its name", true, true},
      {"never held a name: believed until it says so", false, false},
  };
  for (const Case& c : cases) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      qz::desktop::NamedLock name;
      if (c.holdsName && name.share(text::kSiblingLock) != qz::desktop::NamedLock::Result::kCreated) _exit(3);
      (void)!write(ready[1], "r", 1);
      for (;;) pause();
    }
    close(ready[1]);
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1) << c.name;
    close(ready[0]);

    Rig rig;
    rig.controller.hidPresent = true;
    rig.core.create(false, false);
    rig.core.onHandsOff(1, 0);  // what the child sends over the bus after taking its name
    rig.timers.advance(3 * kSiblingCheckMs);
    EXPECT_TRUE(rig.core.siblingActive()) << c.name << ": still working";

    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    rig.timers.advance(kSiblingCheckMs);
    EXPECT_EQ(rig.core.siblingActive(), !c.resumes) << c.name;
    rig.core.onTrayCallback(kRightButtonUp);
    EXPECT_EQ(rig.view.menus.back().resetEnabled, c.resumes) << c.name;
    EXPECT_EQ(rig.view.menus.back().waterEnabled, c.resumes) << c.name;
    EXPECT_EQ(rig.timers.isRunning(kTimerSibling), !c.resumes) << c.name;
    rig.core.onHandsOff(0, 0);
    EXPECT_FALSE(rig.core.siblingActive()) << c.name;
    EXPECT_FALSE(rig.timers.isRunning(kTimerSibling)) << c.name;
  }
}

// qztool's shared hold of the name while the tray tests it now and then: the hold waits out
// the test instead of going without the name.
TEST_F(PrivateLocks, ASharedHoldOfTheNameIsNotLostToAnotherProgramTestingIt) {
  std::atomic<bool> stop{false};
  std::atomic<int> tests{0};
  std::thread tester([&] {
    while (!stop) {
      qz::desktop::nameExists(text::kSiblingLock);
      ++tests;
    }
  });
  while (tests < 10) std::this_thread::yield();
  int lost = 0;
  for (int i = 0; i < 5000; ++i) {
    qz::desktop::NamedLock name;
    lost += name.share(text::kSiblingLock) != qz::desktop::NamedLock::Result::kCreated;
  }
  stop = true;
  tester.join();
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace qz::toolkit::testing
