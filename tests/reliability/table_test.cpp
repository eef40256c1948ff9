// The device table never leaves a handle no caller can reach, and no connect waits for ever.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "qz/basic.h"
#include "qzsim/simulator.h"

namespace {

int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

std::vector<std::string>* g_seen = nullptr;
void onFound(const char* path, const char*) { g_seen->push_back(path); }

std::vector<std::string> enumerate(int32_t (*fn)(DeviceFoundCallback)) {
  std::vector<std::string> seen;
  g_seen = &seen;
  fn(onFound);
  g_seen = nullptr;
  return seen;
}

qzsim::Controller hid(int i) {
  qzsim::Controller c;
  c.tail = "sim" + std::to_string(100 + i);
  return c;
}

// The library runs in a child of its own, so its table starts fresh and the descriptors
// counted are its own, not the simulator's. The child is forked before the simulator's
// threads start: a fork after them can copy a lock one of them holds (the sanitizer's
// allocator lock did) and leave the child waiting for ever. It starts once the parent
// sends the simulator's directories.
struct LibraryChild {
  pid_t pid = -1;
  int go = -1;

  template <class Body>
  explicit LibraryChild(Body body) {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(p[1]);
      std::string dirs;
      char buf[512];
      for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) dirs.append(buf, size_t(n));
      const size_t cut = dirs.find('\0');
      if (cut == std::string::npos) _exit(99);
      setenv("QZ_NO_REAL_HID", "1", 1);
      setenv("QZ_VIRTUAL_HID_DIR", dirs.substr(0, cut).c_str(), 1);
      setenv("QZ_DRIVER_DIR", dirs.substr(cut + 1).c_str(), 1);
      _exit(body());
    }
    close(p[0]);
    go = p[1];
  }
  LibraryChild(const LibraryChild&) = delete;
  ~LibraryChild() {  // not run: the child reads no directories and ends
    if (go >= 0) {
      close(go);
      waitpid(pid, nullptr, 0);
    }
  }
  // Starts the child against `sim` and returns its exit status (-1 when it did not exit).
  int run(const qzsim::Simulator& sim) {
    const std::string dirs = sim.hidDir() + '\0' + sim.driverDir();
    const bool sent = write(go, dirs.data(), dirs.size()) == ssize_t(dirs.size());
    close(go);
    go = -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !sent) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Repeated enumerations keep finding every controller with the descriptors flat: a
// controller already open in a slot is not opened again, and one no slot can hold (the
// table has 16) is closed after its callback.
TEST(DeviceTable, EnumerationsKeepDescriptorsFlatAndFindEveryController) {
  struct Case {
    int hid, driver;
  } cases[] = {{2, 1}, {18, 0}, {0, 17}};
  for (const Case& c : cases) {
    LibraryChild child([&] {
      const size_t hidWanted = size_t(c.hid), driverWanted = size_t(c.driver);
      (void)enumerate(EnumerateHidDevices);
      (void)enumerate(EnumerateQZDevices);
      const int settled = openDescriptors();
      for (int round = 0; round < 300; ++round) {
        if (enumerate(EnumerateHidDevices).size() != hidWanted) return 10;
        if (enumerate(EnumerateQZDevices).size() != driverWanted) return 11;
        if (openDescriptors() != settled) return 12;
      }
      DeviceHandle h = QZ_NO_DEVICE;
      char model[QZ_MODEL_NAME_SIZE];
      if (c.hid && !FindHidDevice(&h, model)) return 13;
      return 0;
    });
    qzsim::Simulator sim;
    for (int i = 0; i < c.hid; ++i) sim.addHid(hid(i));
    for (int i = 0; i < c.driver; ++i)  // 16 USB objects, then the serial-line ones
      sim.addDriverObject(qzsim::Controller{}, (i < 16 ? "QZUKRXM_API" : "QZSKRXM_API") + std::to_string(i % 16));
    sim.start();
    EXPECT_EQ(child.run(sim), 0) << c.hid << " HID + " << c.driver
                                 << " driver: 10/11 = a controller went missing, 12 = descriptors grew";
  }
}

TEST(DeviceTable, AControllerFoundAgainKeepsItsSlotAndHandle) {
  LibraryChild child([] {
    char model[QZ_MODEL_NAME_SIZE];
    int step = 20;
    for (auto find : {FindHidDevice, FindQZDevice}) {
      DeviceHandle first = QZ_NO_DEVICE, again = QZ_NO_DEVICE;
      if (!find(&first, model)) return step + 1;
      const int fds = openDescriptors();
      if (!find(&again, model) || again != first) return step + 2;
      if (openDescriptors() != fds) return step + 3;
      uint16_t a = 0;
      uint8_t b = 0, d = 0;
      if (!SendEE(first, &a, &b, &d)) return step + 4;
      // Closed once, it is gone for both, and a find opens it afresh.
      CloseDevice(first);
      if (SendEE(again, &a, &b, &d)) return step + 5;
      if (!find(&again, model) || !SendEE(again, &a, &b, &d)) return step + 6;
      step += 10;
    }
    return 0;
  });
  qzsim::Simulator sim;
  sim.addHid(hid(0));
  sim.addDriverObject(qzsim::Controller{}, "QZUKRXM_API0");
  sim.start();
  EXPECT_EQ(child.run(sim), 0) << "2x: HID, 3x: driver; x2 = a second handle, x3 = descriptors grew, "
                                  "x5 = the closed handle still worked";
}

// A socket that listens but never accepts, its backlog already full.
struct Stalled {
  int listener = -1;
  std::vector<int> queued;
  explicit Stalled(const std::string& path) {
    listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 0) != 0) return;
    for (;;) {  // fill the backlog without waiting
      int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        break;
      }
      queued.push_back(fd);
    }
  }
  ~Stalled() {
    for (int fd : queued) close(fd);
    close(listener);
  }
};

// Finders behind a daemon that stopped accepting end within the request time-outs instead
// of blocking in connect() for ever. Run in a child: a hang must fail the test, not the run.
TEST(Connect, AListenerThatNeverAcceptsFailsTheFindInsteadOfHanging) {
  char tmpl[] = "/tmp/qz-stalled-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Case {
    const char* name;
    const char* socket;
  } cases[] = {{"device object", "QZUKRXM_API0"}, {"virtual HID", "hid#vid_7a3d&pid_7480#stalled"}};
  for (const Case& c : cases) {
    Stalled stalled(dir + "/" + c.socket);
    ASSERT_FALSE(stalled.queued.empty()) << "backlog could not be filled";
    pid_t pid = fork();
    if (pid == 0) {
      setenv("QZ_NO_REAL_HID", "1", 1);
      setenv("QZ_DRIVER_DIR", dir.c_str(), 1);
      setenv("QZ_VIRTUAL_HID_DIR", dir.c_str(), 1);
      DeviceHandle h = QZ_NO_DEVICE;
      char model[QZ_MODEL_NAME_SIZE];
      const bool found = std::string(c.socket).rfind("hid#", 0) == 0 ? FindHidDevice(&h, model) : FindQZDevice(&h, model);
      _exit(found ? 1 : 0);
    }
    // Generous: the bound here only tells a hang from an end.
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 600 && !ended; ++i) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << c.name << ": the find blocked in connect()";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
