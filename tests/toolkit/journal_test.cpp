// What the tray program writes to the journal when its libraries are missing. No journald
// runs here, so the test plays it: in a private mount namespace (a user namespace too when
// not root) a fresh /run holds the journal's socket, bound by the test, and the program runs
// there without a display (offscreen) and without its libraries. The entries are read as
// journald reads them: "KEY=value" lines, or a name, a 64-bit length and the bytes.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "files.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

using Entry = std::map<std::string, std::string>;

// One datagram of the native protocol.
Entry parseEntry(const std::string& d) {
  Entry e;
  size_t at = 0;
  while (at < d.size()) {
    const size_t nl = d.find('\n', at);
    if (nl == std::string::npos) break;
    const std::string line = d.substr(at, nl - at);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      e[line.substr(0, eq)] = line.substr(eq + 1);
      at = nl + 1;
      continue;
    }
    uint64_t len = 0;
    if (nl + 1 + 8 > d.size()) break;
    memcpy(&len, d.data() + nl + 1, 8);  // little-endian, as on this machine
    if (nl + 9 + len > d.size()) break;
    e[line] = d.substr(nl + 9, len);
    at = nl + 9 + len + 1;
  }
  return e;
}

void writeText(const std::string& path, const std::string& text) { qztest::writeFile(path, text); }

// Runs in the forked child: a namespace with its own /run, the socket, the program. Exits
// 77 with the reason in "skip" when the namespace cannot be had.
[[noreturn]] void playJournal(const std::string& dir, const std::string& program) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      writeText(dir + "/skip", std::string("no user namespace for a private /run: ") + strerror(errno));
      _exit(77);
    }
    writeText("/proc/self/setgroups", "deny");
    writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
    writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
  } else if (unshare(CLONE_NEWNS) != 0) {
    writeText(dir + "/skip", std::string("no mount namespace: ") + strerror(errno));
    _exit(77);
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
    writeText(dir + "/skip", std::string("cannot mount a private /run: ") + strerror(errno));
    _exit(77);
  }
  mkdir("/run/systemd", 0755);
  mkdir("/run/systemd/journal", 0755);
  const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/run/systemd/journal/socket");
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    writeText(dir + "/skip", std::string("cannot bind the journal socket: ") + strerror(errno));
    _exit(77);
  }

  mkdir((dir + "/run").c_str(), 0700);
  mkdir((dir + "/locks").c_str(), 0700);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  setenv("QZ_LOCK_DIR", (dir + "/locks").c_str(), 1);
  setenv("QZ_DRIVER_DIR", (dir + "/driver").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus").c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  const pid_t pid = qztest::startProgram(program, {}, {dir, "", dir + "/out.txt", dir + "/err.txt", {}});

  // Both libraries the program loads at start are missing: two entries, then a moment for
  // any repeat.
  int entries = 0;
  std::vector<char> buf(1 << 20);
  for (int waited = 0; waited < 30000 && entries < 3;) {
    pollfd p{s, POLLIN, 0};
    const int wait = entries >= 2 ? 1000 : 200;
    if (poll(&p, 1, wait) <= 0) {
      waited += wait;
      if (entries >= 2) break;
      continue;
    }
    const ssize_t n = recv(s, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    qztest::writeFile(dir + "/entry" + std::to_string(entries++), std::string(buf.data(), size_t(n)));
  }
  kill(pid, SIGTERM);
  qztest::waitProgram(pid, std::chrono::seconds(10));
  _exit(0);
}

TEST(ToolKitJournal, MissingLibrariesAreNamedWithTheDirectoriesSearched) {
  qztest::TempDir tmp("qz-journal");
  ASSERT_FALSE(tmp.path().empty());
  if (tmp.path().rfind("/run/", 0) == 0) GTEST_SKIP() << "the temporary directory lies under /run";
  if (getenv("LD_LIBRARY_PATH") || system("ldconfig -p 2>/dev/null | grep -q libQZ_BASIC") == 0)
    GTEST_SKIP() << "the libraries can be found outside the program's directory here";
  const std::string bin = tmp / "bin";
  mkdir(bin.c_str(), 0700);
  qztest::writeFile(bin + "/QZToolKit", qztest::readFile(QZTOOLKIT_PATH));
  chmod((bin + "/QZToolKit").c_str(), 0700);

  const pid_t child = fork();
  if (child == 0) playJournal(tmp.path(), bin + "/QZToolKit");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << qztest::readFile(tmp / "skip");
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::string err = qztest::readFile(tmp / "err.txt");
  std::vector<Entry> entries;
  for (int i = 0; !qztest::readFile(tmp / ("entry" + std::to_string(i))).empty(); ++i)
    entries.push_back(parseEntry(qztest::readFile(tmp / ("entry" + std::to_string(i)))));
  ASSERT_EQ(entries.size(), 2u) << "standard error:\n" << err;
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    const std::string lib = i == 0 ? "libQZ_BASIC.so" : "libQZ_OTHER.so";
    SCOPED_TRACE(lib);
    EXPECT_EQ(e["SYSLOG_IDENTIFIER"], "QZToolKit");
    EXPECT_EQ(e["PRIORITY"], "3");
    EXPECT_EQ(e["QZ_LIBRARY"], lib);
    // The directories searched start with the one beside the program.
    EXPECT_EQ(e["QZ_SEARCHED"].rfind(bin + "/../lib, ", 0), 0u) << e["QZ_SEARCHED"];
    EXPECT_NE(e["MESSAGE"].find("cannot load " + lib + " ("), std::string::npos) << e["MESSAGE"];
    EXPECT_NE(e["MESSAGE"].find("Searched: " + e["QZ_SEARCHED"] + "."), std::string::npos) << e["MESSAGE"];
    // The journal and standard error say the same.
    EXPECT_NE(err.find(e["MESSAGE"] + "\n"), std::string::npos) << err;
  }
}

}  // namespace
