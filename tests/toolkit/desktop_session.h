// A throw-away desktop for end-to-end tests of the tray program: Xvfb, a session bus, the
// XEmbed tray of trayer (or none, for sessions without a tray), and helpers around xdotool,
// xwininfo and ImageMagick's import.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Declared so posix_spawnp hands each child the current environment, including the DISPLAY and bus
// variables that the DesktopSession constructor sets before starting later children.
extern char** environ;

namespace qz::toolkit::testing {

// True only when the shell's command -v finds the tool and exits with 0; the name goes into the
// command unquoted.
inline bool onPath(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// Output of a shell command (stdout only).
inline std::string shell(const std::string& cmd, int* status = nullptr) {
  // Reads until end of file, then reaps the shell; status gets the exit code, or -1 when the shell
  // ended by a signal, and stays untouched when popen fails.
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// A pid of -1 means no child or one already reaped; wait sets it so stop never signals a reaped
// pid.
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's stdout when captured

  bool running() {
    if (pid <= 0) return false;
    int st;
    // WNOHANG makes waitpid return 0 only while the child still runs; an ended child or an error
    // counts as not running.
    return waitpid(pid, &st, WNOHANG) == 0;
  }
  // Waits up to ms for the child to end; its exit status, or -1 when it still runs.
  int wait(int ms) {
    if (pid <= 0) return -1;
    // Polls every 20 ms, so 3000 ms gives 151 checks; a signal death maps to 128 plus its number,
    // e.g. SIGTERM gives 143.
    for (int t = 0; t <= ms; t += 20) {
      int st;
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  // SIGTERM first, then SIGKILL if the child is still there after 3 s, so stop can block for up to
  // about 6 s.
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      if (wait(3000) < 0) {
        kill(pid, SIGKILL);
        wait(3000);
      }
    }
    if (out >= 0) close(out);
    out = -1;
  }
};

// Starts argv; captureOut gives the child's stdout as a pipe, else it goes to logFile.
inline Child spawn(const std::vector<std::string>& argv, bool captureOut, const std::string& logFile) {
  Child c;
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int pipeFd[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe out of the child except as the dup2'd stdout; if pipe2 fails, stdout
  // goes to the log and out stays -1.
  if (captureOut && pipe2(pipeFd, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&fa, pipeFd[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  posix_spawn_file_actions_addopen(&fa, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  // Closing the parent's write end lets the reader see end of file once the child exits.
  if (pipeFd[1] >= 0) close(pipeFd[1]);
  c.out = pipeFd[0];
  return c;
}

// One line from a child's stdout within ms.
inline std::string readLine(int fd, int ms) {
  // Reads one byte at a time so nothing past the newline is taken from the pipe; returns the text
  // so far, without the newline, on timeout or end of file.
  std::string line;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char ch;
    if (read(fd, &ch, 1) != 1) break;
    if (ch == '\n') return line;
    line += ch;
  }
  return line;
}

// Polls cond every 20 ms for up to ms.
inline bool eventually(int ms, const std::function<bool()>& cond) {
  // The do loop checks at least once, and the final check after the deadline catches a condition
  // that became true during the last sleep.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return cond();
}

class DesktopSession {
 public:
  std::string dir;      // private temporary directory
  std::string skipWhy;  // non-empty when the desktop could not be made
  Child xvfb, bus, tray;

  explicit DesktopSession(bool withTray = true) {
    for (const char* tool : {"Xvfb", "dbus-daemon", "trayer", "xdotool", "xwininfo", "import"}) {
      // trayer is required only when a tray is asked for.
      if (!onPath(tool) && (withTray || strcmp(tool, "trayer") != 0)) {
        skipWhy = std::string(tool) + " is not installed";
        return;
      }
    }
    char tmpl[] = "/tmp/qz-toolkit-e2e-XXXXXX";
    if (!mkdtemp(tmpl)) {
      skipWhy = "no temporary directory";
      return;
    }
    dir = tmpl;
    mkdir((dir + "/run").c_str(), 0700);
    mkdir((dir + "/config").c_str(), 0700);
    // -displayfd 1 makes Xvfb pick a free display and write its number to the captured stdout;
    // e.g. "1" becomes DISPLAY ":1".
    xvfb = spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, true,
                 dir + "/xvfb.log");
    std::string display = xvfb.out >= 0 ? readLine(xvfb.out, 10000) : "";
    if (display.empty()) {
      skipWhy = "Xvfb cannot start here (see " + dir + "/xvfb.log)";
      xvfb.stop();
      return;
    }
    setenv("DISPLAY", (":" + display).c_str(), 1);
    // --print-address=1 writes the bus address to the captured stdout.
    bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, true,
                dir + "/bus.log");
    std::string address = bus.out >= 0 ? readLine(bus.out, 10000) : "";
    if (address.empty()) {
      skipWhy = "no session bus could be started";
      return;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    // Without Wayland and with xcb forced, Qt programs connect to the Xvfb display.
    unsetenv("WAYLAND_DISPLAY");
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    if (withTray && !startTray()) skipWhy = "trayer did not start";
  }
  // The tray and bus go before the X server they use; setting QZ_KEEP_E2E keeps the directory with
  // its logs.
  ~DesktopSession() {
    tray.stop();
    bus.stop();
    xvfb.stop();
    if (!dir.empty() && !getenv("QZ_KEEP_E2E")) shell("rm -rf '" + dir + "'");
  }

  bool startTray() {
    tray = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                  "--transparent", "false", "--tint", "0xC0C0C0", "--SetDockType", "true"},
                 false, dir + "/trayer.log");
    // The tray counts as ready once a window named exactly "panel" exists.
    return eventually(10000, [] { return !shell("xdotool search --name '^panel$' 2>/dev/null").empty(); });
  }

  // Visible windows whose name matches the extended regular expression.
  static std::vector<std::string> windows(const std::string& nameRegex) {
    // The regex goes inside single quotes; xdotool prints one window id per line, and empty lines
    // are skipped.
    std::string out = shell("xdotool search --onlyvisible --name '" + nameRegex + "' 2>/dev/null");
    std::vector<std::string> ids;
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      if (nl == std::string::npos) nl = out.size();
      if (nl > at) ids.push_back(out.substr(at, nl - at));
      at = nl + 1;
    }
    return ids;
  }

  struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
  };
  static Geometry geometry(const std::string& window) {
    Geometry g;
    std::string info = shell("xwininfo -id " + window + " 2>/dev/null");
    auto num = [&](const char* key) {
      size_t at = info.find(key);
      // Takes the number after the first occurrence of the key in xwininfo's text; a missing key
      // gives 0.
      return at == std::string::npos ? 0 : atoi(info.c_str() + at + strlen(key));
    };
    g.x = num("Absolute upper-left X:");
    g.y = num("Absolute upper-left Y:");
    g.w = num("Width:");
    g.h = num("Height:");
    return g;
  }
  static void screenshot(const std::string& file, const Geometry& g) {
    char crop[64];
    // E.g. a 200 by 100 window at 10,20 gives "200x100+10+20"; +repage drops the crop offset from
    // the saved image.
    snprintf(crop, sizeof crop, "%dx%d+%d+%d", g.w, g.h, g.x, g.y);
    shell("import -window root -crop " + std::string(crop) + " +repage '" + file + "' 2>/dev/null");
  }
};

}  // namespace qz::toolkit::testing
