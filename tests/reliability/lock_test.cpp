// One program at a time on a controller; lock files and directories the kit names itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/controller_lock.h"
#include "desktop/named_lock.h"
#include "qzsim/simulator.h"
#include "run_program.h"
#include "temp_dir.h"

using qz::desktop::ControllerLocks;

namespace {

// Reads a whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// rc stays -1 when the program did not exit normally, for example when a signal killed it.
struct Result {
  int rc = -1;
  std::string out, err;
};

// Each test gets its own temporary directory, and SetUp points the lock directory, the runtime
// directory and the session bus into it, so no test touches the user's locks or a real bus.
class Scratch : public ::testing::Test {
 protected:
  qztest::TempDir tmp{"qz-reliability"};
  std::string work = tmp.path();
  void SetUp() override {
    ASSERT_FALSE(work.empty());
    // Locks of this test only, and no session bus unless a test brings one.
    mkdir((work + "/locks").c_str(), 0700);
    mkdir((work + "/run").c_str(), 0700);
    setenv("QZ_LOCK_DIR", (work + "/locks").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (work + "/run").c_str(), 1);
    // The bus address names a socket that is never created, so programs that look for a session
    // bus find none unless a test starts its own.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + work + "/no-bus").c_str(), 1);
  }

  // Starts a program; finish() collects it.
  pid_t start(const std::string& program, std::vector<std::string> args, const std::string& tag = "out") {
    // Output goes to tag.stdout and tag.stderr in the work directory; runs that overlap must use
    // different tags, or they write the same files.
    return qztest::startProgram(program, std::move(args),
                                {"", "", work + "/" + tag + ".stdout", work + "/" + tag + ".stderr", nullptr});
  }

  // Waits for the program (killed after 60 s: a hang fails the test, not the run).
  Result finish(pid_t pid, const std::string& tag = "out") {
    // Polls every 10 ms for up to 6000 rounds, 60 s in all, before killing the program; the output
    // files are read only after it has ended.
    const std::string out = work + "/" + tag + ".stdout", err = work + "/" + tag + ".stderr";
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "program did not end";
    }
    // WEXITSTATUS is used only for a normal exit; a signal gives rc -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }

  Result run(const std::string& program, std::vector<std::string> args, const std::string& tag = "out") {
    return finish(start(program, std::move(args), tag), tag);
  }
};

// ---- The lock -------------------------------------------------------------------------------

TEST_F(Scratch, ControllerPathsLockTheirDeviceNode) {
  // Four kinds of path: a hidraw name maps to its /dev node, a simulated HID name to its file in
  // the virtual HID directory, a symlink to its target, and a driver socket path to itself.
  setenv("QZ_VIRTUAL_HID_DIR", (work + "/hid").c_str(), 1);
  ASSERT_EQ(symlink("/dev/null", (work + "/com3").c_str()), 0);
  struct Case {
    std::string path, node;
  } cases[] = {
      {"\\\\?\\hid#vid_7a3d&pid_7480#hidraw3", "/dev/hidraw3"},
      {"\\\\?\\hid#vid_7a3d&pid_7480#sim0", work + "/hid/hid#vid_7a3d&pid_7480#sim0"},
      {work + "/com3", "/dev/null"},  // a serial link and its port are one controller
      {"/run/qz/QZUKRXM_API0", "/run/qz/QZUKRXM_API0"},
  };
  for (const auto& c : cases) EXPECT_EQ(qz::desktop::controllerNode(c.path), c.node) << c.path;
  // Names stay apart and inside the directory whatever the path holds.
  const std::string a = qz::desktop::controllerLockPath("/d", "/x/../y\n/QZ"), b = qz::desktop::controllerLockPath("/d", "/x/y/QZ");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find('/', 3), std::string::npos) << a;
  EXPECT_EQ(a.find('\n'), std::string::npos) << a;
}

// Timeout 0 fails at once, and the error names both the path and the holder's pid, which here is
// this process.
TEST_F(Scratch, ASecondHolderWaitsABoundedTimeAndIsToldWhoHoldsTheController) {
  const std::string path = work + "/QZUKRXM_API0";
  ControllerLocks first, second;
  std::string error;
  ASSERT_TRUE(first.acquire({path}, 0, &error)) << error;
  EXPECT_FALSE(second.acquire({path}, 0, &error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find("pid " + std::to_string(getpid())), std::string::npos) << error;
  EXPECT_EQ(second.count(), 0u);

  // A waiter gets the controller once the holder lets go.
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first.release();
  });
  EXPECT_TRUE(second.acquire({path}, 30000, &error)) << error;
  holder.join();
  // Let go, the lock leaves no file behind.
  second.release();
  struct stat st;
  // lstat failing shows the lock file itself is gone after release.
  EXPECT_NE(lstat(qz::desktop::controllerLockPath(work + "/locks", path).c_str(), &st), 0);
}

// Three threads lock overlapping sets given in opposite orders: a,b,c, then c,b,a, then b,a. Locks
// taken in the given order could leave t1 holding a and t2 holding c, each waiting for the other,
// and the 30 s timeout would then count as a failure.
TEST_F(Scratch, HoldersOfOverlappingSetsNeverWaitOnEachOtherInACircle) {
  const std::string a = work + "/QZUKRXM_API0", b = work + "/QZU2K_API0", c = work + "/QZSKRXM_API0";
  std::atomic<int> failures{0}, overlaps{0};
  std::mutex errorLock;
  std::string lastError;
  std::map<std::string, std::atomic<int>> inside;
  // Every key is inserted before the threads start, so the workers' operator[] only finds existing
  // entries and never changes the map.
  for (const auto& p : {a, b, c}) inside[p] = 0;
  auto worker = [&](std::vector<std::string> set) {
    for (int i = 0; i < 200; ++i) {
      ControllerLocks l;
      std::string error;
      if (!l.acquire(set, 30000, &error)) {
        ++failures;
        std::lock_guard<std::mutex> g(errorLock);
        lastError = error;
        continue;
      }
      // Nobody else holds any of them, also while holders remove and make the files anew.
      for (const auto& p : set)
        if (++inside[p] != 1) ++overlaps;
      // Yielding while the locks are held gives the other threads a chance to overlap, if the
      // locking lets them.
      std::this_thread::yield();
      for (const auto& p : set) --inside[p];
      l.keepOnly(set.back());
    }
  };
  std::thread t1(worker, std::vector<std::string>{a, b, c}), t2(worker, std::vector<std::string>{c, b, a}),
      t3(worker, std::vector<std::string>{b, a});
  t1.join();
  t2.join();
  t3.join();
  // Both counters are checked only after all threads have joined, and lastError shows the most
  // recent failure message.
  EXPECT_EQ(failures, 0) << lastError;
  EXPECT_EQ(overlaps, 0);
}

// Plants a symlink and then a hard link to victim at the lock file's path; acquire must refuse
// each one and name the file, and victim's content and its mode 0600 must come through unchanged.
TEST_F(Scratch, LockFilesAreNeverTakenThroughALinkOrInAnOpenDirectory) {
  const std::string locks = work + "/locks", path = work + "/QZUKRXM_API0";
  const std::string file = qz::desktop::controllerLockPath(locks, path), victim = work + "/victim";
  { std::ofstream(victim) << "keep"; }
  chmod(victim.c_str(), 0600);
  std::string error;
  for (auto plant : {+[](const std::string& v, const std::string& f) { return symlink(v.c_str(), f.c_str()); },
                     +[](const std::string& v, const std::string& f) { return link(v.c_str(), f.c_str()); }}) {
    ASSERT_EQ(plant(victim, file), 0);
    ControllerLocks l;
    EXPECT_FALSE(l.acquire({path}, 0, &error));
    EXPECT_NE(error.find(file), std::string::npos) << error;
    unlink(file.c_str());
  }
  EXPECT_EQ(slurp(victim), "keep");
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The directory: open to others only with the sticky bit, and never a link.
  struct Case {
    // Only a private directory (0700) or a world-writable one with the sticky bit (01777) is
    // usable; group or world write without the sticky bit, and a symlink even to a 0700 directory,
    // must be refused.
    mode_t mode;
    bool link;
    bool usable;
  } cases[] = {{0700, false, true}, {01777, false, true}, {0777, false, false}, {0770, false, false},
               {0700, true, false}};
  for (const Case& c : cases) {
    // Directory names use the mode in decimal: 01777 is 1023, giving d1023, and 0700 with a link
    // gives d448l. chmod after mkdir sets the exact mode, whatever the umask removed.
    const std::string dir = work + "/d" + std::to_string(c.mode) + (c.link ? "l" : "");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    chmod(dir.c_str(), c.mode);
    std::string used = dir;
    if (c.link) {
      used = dir + ".link";
      ASSERT_EQ(symlink(dir.c_str(), used.c_str()), 0);
    }
    setenv("QZ_LOCK_DIR", used.c_str(), 1);
    ControllerLocks l;
    EXPECT_EQ(l.acquire({path}, 0, &error), c.usable) << std::oct << c.mode << " link " << c.link << ": " << error;
  }
  // Only root can give a directory to another uid, so this case runs only as root, and the error
  // must name the owner 65534.
  if (getuid() == 0) {  // another user's directory
    const std::string foreign = work + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    setenv("QZ_LOCK_DIR", foreign.c_str(), 1);
    ControllerLocks l;
    EXPECT_FALSE(l.acquire({path}, 0, &error));
    EXPECT_NE(error.find("belongs to user 65534"), std::string::npos) << error;
  }
}

// The tray's single-instance lock: no safe directory is a failure that says why, never a
// silent "nobody else runs".
TEST_F(Scratch, TheSingleInstanceLockRefusesAnUnsafeDirectoryAndSaysWhy) {
  // Every case uses the same name, so only the directory decides the outcome.
  const std::string name = "Tarvanel KRX Resident Application Mutex";
  struct Case {
    mode_t mode;
    bool foreign;
    const char* says;
  } cases[] = {{0777, false, "writable by other users"}, {01777, false, "writable by other users"},
               {0700, true, "belongs to user 65534"}};
  for (const Case& c : cases) {
    // Giving a directory to uid 65534 needs root, so that case is skipped for other users.
    if (c.foreign && getuid() != 0) continue;  // only root can give a directory away
    const std::string dir = work + "/rt" + std::to_string(c.mode) + (c.foreign ? "f" : "");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    chmod(dir.c_str(), c.mode);
    if (c.foreign) {
      ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    }
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    qz::desktop::NamedLock lock;
    EXPECT_EQ(lock.create(name), qz::desktop::NamedLock::Result::kFailed) << dir;
    EXPECT_NE(lock.error().find(c.says), std::string::npos) << lock.error();
  }
  // Back in the private run directory, the first create makes the lock, and a second one in the
  // same process finds it already there.
  setenv("XDG_RUNTIME_DIR", (work + "/run").c_str(), 1);
  qz::desktop::NamedLock ok, second;
  EXPECT_EQ(ok.create(name), qz::desktop::NamedLock::Result::kCreated) << ok.error();
  EXPECT_EQ(second.create(name), qz::desktop::NamedLock::Result::kExisted);
}

// Each case prepares an unsafe socket directory and runs the simulator on it, which must exit with
// 2, say that it refuses the directory, and leave no socket at driver/QZUKRXM_API0.
TEST_F(Scratch, SimulatorRefusesAForeignOrOpenSocketDirectory) {
  struct Case {
    const char* name;
    mode_t top, sub;   // sub 0: no driver/ directory yet
    bool subIsLink;
    bool refused;
  } cases[] = {
      {"open top", 0777, 0, false, true},
      {"open driver/", 0700, 0777, false, true},
      {"driver/ a link", 0700, 0700, true, true},
  };
  for (const Case& c : cases) {
    // The pointer difference is the case's index, giving sim-0, sim-1 and sim-2.
    const std::string dir = work + "/sim-" + std::to_string(&c - cases);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    chmod(dir.c_str(), c.top);
    if (c.subIsLink) {
      // Only the last case uses a link, so elsewhere is made just once.
      ASSERT_EQ(mkdir((work + "/elsewhere").c_str(), 0700), 0);
      ASSERT_EQ(symlink((work + "/elsewhere").c_str(), (dir + "/driver").c_str()), 0);
    } else if (c.sub) {
      ASSERT_EQ(mkdir((dir + "/driver").c_str(), 0700), 0);
      chmod((dir + "/driver").c_str(), c.sub);
    }
    Result r = run(QZSIM_PATH, {"-d", dir, "--driver", "QZUKRXM_API0"});
    EXPECT_EQ(r.rc, 2) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find("refusing the directory"), std::string::npos) << c.name << "\n" << r.err;
    struct stat st;
    EXPECT_NE(lstat((dir + "/driver/QZUKRXM_API0").c_str(), &st), 0) << c.name << ": a socket was made";
  }
}

// ---- qztool -------------------------------------------------------------------------------

class Tool : public Scratch {
 protected:
  // SetUp runs the base setup first, so the scratch environment is in place, and then hides real
  // HID devices.
  qzsim::Simulator sim;
  void SetUp() override {
    Scratch::SetUp();
    setenv("QZ_NO_REAL_HID", "1", 1);
  }
};

// Two programs asking the same controller at once each get their own replies: 2 x 50
// parallel `info` runs on each transport print exactly what a lone run prints.
TEST_F(Tool, ParallelInfoRunsNeverReportAnotherRunsReplies) {
  // Replies that need a few polls, as a busy controller's do, widen the window in which two
  // programs' exchanges interleave (a lone run still reads every reply right).
  for (qzsim::Device* d : {&sim.addHid(qzsim::Controller{}), &sim.addDriverObject(qzsim::Controller{}, "QZUKRXM_API0")})
    d->addFault(qzsim::Fault::stale(qzsim::kAnyOpcode, 2, qzsim::kForever));
  // The simulator starts after its devices and faults are added, and its environment is exported
  // before any qztool run.
  sim.start();
  sim.exportEnvironment();
  for (const char* transport : {"--hid", "--driver"}) {
    // The baseline run and three repeats must agree, so any later difference comes from the
    // parallel runs, not from a reply that varies by itself.
    const Result lone = run(QZTOOL_PATH, {"info", "--json", transport}, "lone");
    ASSERT_EQ(lone.rc, 0) << lone.err;
    ASSERT_FALSE(lone.out.empty());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(run(QZTOOL_PATH, {"info", "--json", transport}, "lone").out, lone.out);
    std::mutex m;
    std::vector<std::string> wrong;
    auto stream = [&](int id) {
      for (int i = 0; i < 50; ++i) {
        // Tags s1 and s2 keep the two threads' output files apart; with a shared tag one run could
        // read another's output.
        Result r = run(QZTOOL_PATH, {"info", "--json", transport}, "s" + std::to_string(id));
        if (r.rc != 0 || r.out != lone.out) {
          std::lock_guard<std::mutex> l(m);
          wrong.push_back("exit " + std::to_string(r.rc) + ": " + r.out + r.err);
        }
      }
    };
    std::thread a(stream, 1), b(stream, 2);
    a.join();
    b.join();
    EXPECT_TRUE(wrong.empty()) << transport << ": " << wrong.size() << " of 100 runs differ from a lone run; first:\n"
                               << (wrong.empty() ? "" : wrong.front()) << "\nexpected:\n" << lone.out;
  }
}

TEST_F(Tool, ABusyControllerIsRefusedNamingItsHolder) {
  auto& dev = sim.addDriverObject(qzsim::Controller{}, "QZUKRXM_API0");
  sim.start();
  sim.exportEnvironment();
  ControllerLocks held;
  std::string error;
  ASSERT_TRUE(held.acquire({dev.path()}, 0, &error)) << error;
  // A wait of 0 makes each run fail at once instead of waiting for the lock.
  setenv("QZ_LOCK_WAIT", "0", 1);
  // Comparing the request count before and after shows whether any run reached the device while it
  // was held.
  const size_t before = dev.requests().size();
  struct Case {
    std::vector<std::string> args;
    int rc;
  } cases[] = {{{"info", "--driver"}, 7}, {{"list", "--driver"}, 7}, {{"log", "--dir", work}, 1}};
  for (const auto& [args, rc] : cases) {
    Result r = run(QZTOOL_PATH, args);
    EXPECT_EQ(r.rc, rc) << args[0] << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(dev.path()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("in use by pid " + std::to_string(getpid())), std::string::npos) << r.err;
  }
  EXPECT_EQ(dev.requests().size(), before) << "the busy controller was asked something";
  held.release();
  Result r = run(QZTOOL_PATH, {"info", "--driver"});
  EXPECT_EQ(r.rc, 0) << r.err;
  unsetenv("QZ_LOCK_WAIT");
}

// Watching sends no commands: `monitor` lets go of its controller once it has opened it.
TEST_F(Tool, AMonitorLeavesTheControllerToOtherCommands) {
  auto& dev = sim.addDriverObject(qzsim::Controller{}, "QZUKRXM_API0");
  sim.start();
  sim.exportEnvironment();
  // Polls up to 2000 times 10 ms for the monitor's notification requests to reach the device,
  // which shows that it is watching.
  pid_t monitor = start(QZTOOL_PATH, {"monitor", "--driver", "--for", "60"}, "monitor");
  // Watching: its notification requests wait on the controller.
  for (int i = 0; i < 2000 && dev.outstandingNotifications() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(dev.outstandingNotifications(), 0);
  setenv("QZ_LOCK_WAIT", "0", 1);
  // With no wait allowed, info succeeds only if the watching monitor no longer holds the lock.
  Result info = run(QZTOOL_PATH, {"info", "--driver"});
  unsetenv("QZ_LOCK_WAIT");
  EXPECT_EQ(info.rc, 0) << info.err;
  // waitpid with WNOHANG returns 0 while the monitor still runs; SIGINT then ends it, and finish
  // collects it.
  EXPECT_EQ(waitpid(monitor, nullptr, WNOHANG), 0) << "the monitor ended early";
  kill(monitor, SIGINT);
  finish(monitor, "monitor");
}

// qztool is the sibling program the tray knows: while it works the sibling's name exists and
// the tray has been told to keep its hands off; the last one to end gives the controller back.
TEST_F(Tool, TellsTheTrayProgramToKeepItsHandsOffWhileItWorks) {
  // Starts a private bus daemon that lets anyone own any name, so the test can take the tray's bus
  // name and see the calls qztool sends it.
  const std::string address = "unix:path=" + work + "/bus";
  const std::string config = work + "/bus.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before the daemon reads it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>"
                        << address
                        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  pid_t daemon = fork();
  if (daemon == 0) {
    execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + config).c_str(), "--nofork", nullptr);
    // _exit keeps a child whose exec failed from running the test process's exit handlers.
    _exit(127);
  }
  struct stat st;
  // Waits up to 500 times 10 ms for the bus socket; without it the test is skipped, not failed.
  for (int i = 0; i < 500 && stat((work + "/bus").c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (stat((work + "/bus").c_str(), &st) != 0) {
    kill(daemon, SIGKILL);
    waitpid(daemon, nullptr, 0);
    GTEST_SKIP() << "dbus-daemon did not start";
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  sd_bus* bus = nullptr;
  ASSERT_GE(sd_bus_open_user(&bus), 0);
  ASSERT_GE(sd_bus_request_name(bus, "com.tarvanel.ToolKit", 0), 0);
  std::vector<int> calls;
  // Records the first integer of each HandsOff method call; returning 0 lets the message go on
  // being processed normally.
  auto filter = [](sd_bus_message* m, void* data, sd_bus_error*) -> int {
    int w = 0, l = 0;
    if (sd_bus_message_is_method_call(m, "com.tarvanel.ToolKit1", "HandsOff") && sd_bus_message_read(m, "ii", &w, &l) >= 0)
      static_cast<std::vector<int>*>(data)->push_back(w);
    return 0;
  };
  ASSERT_GE(sd_bus_add_filter(bus, nullptr, filter, &calls), 0);
  auto pump = [&](size_t until) {
    // Up to 200 rounds of draining the queue and waiting 100000 µs, about 20 s in all, until the
    // given number of calls has been seen.
    for (int i = 0; i < 200 && calls.size() < until; ++i) {
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      sd_bus_wait(bus, 100000);
    }
  };

  auto& dev = sim.addDriverObject(qzsim::Controller{}, "QZUKRXM_API0");
  sim.start();
  sim.exportEnvironment();
  // Held here, the controller keeps qztool waiting in the middle of its work.
  ControllerLocks held;
  std::string error;
  ASSERT_TRUE(held.acquire({dev.path()}, 0, &error)) << error;
  // With the lock held here and a 60 s wait, qztool blocks in the middle of its work, so its first
  // call and the mutex name can be checked while it waits.
  setenv("QZ_LOCK_WAIT", "60", 1);
  pid_t tool = start(QZTOOL_PATH, {"info", "--driver"});
  pump(1);
  // The first call carries 1 while qztool waits; after the release and its exit, a second call
  // carries 0 and the mutex name is gone.
  ASSERT_EQ(calls, std::vector<int>{1});
  EXPECT_TRUE(qz::desktop::nameExists("Tarvanel KRX Application Mutex"));
  held.release();
  Result r = finish(tool);
  EXPECT_EQ(r.rc, 0) << r.err;
  pump(2);
  EXPECT_EQ(calls, (std::vector<int>{1, 0}));
  EXPECT_FALSE(qz::desktop::nameExists("Tarvanel KRX Application Mutex"));
  unsetenv("QZ_LOCK_WAIT");
  sd_bus_flush_close_unref(bus);
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
}

}  // namespace
