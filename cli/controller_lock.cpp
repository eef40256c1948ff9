/*
 * Keeps qztool's controllers locked while a command runs and tells the tray program to stay off
 * them. The first lock request holds the shared sibling name, sends HandsOff(1) and registers
 * giveBack for exit. candidatePaths picks the paths to lock, and keepControllerLock narrows them
 * once a find has chosen. giveBack re-enables the tray only if no sibling still holds the name.
 */
#include "controller_lock.h"

#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>

#include "desktop/controller_lock.h"
#include "desktop/named_lock.h"

namespace qztool {
namespace {

constexpr char kSiblingName[] = "Tarvanel KRX Application Mutex";
constexpr int kDefaultWaitMs = 10000;

qz::desktop::ControllerLocks g_locks;
qz::desktop::NamedLock g_sibling;
bool g_handsOff = false;

// Seconds from $QZ_LOCK_WAIT (0 = do not wait), else the default.
int waitMs() {
  const char* v = getenv("QZ_LOCK_WAIT");
  if (!v || !*v) return kDefaultWaitMs;
  char* end = nullptr;
  double s = strtod(v, &end);
  // Trailing text, negatives, NaN or more than an hour fall back to 10 s; "2.5" gives 2500 ms.
  if (*end || !(s >= 0) || s > 3600) return kDefaultWaitMs;
  return int(s * 1000);
}

// HandsOff(on, 0) to the tray program on the session bus; nothing when there is no bus or
// no tray (never starts one, never waits for an answer).
void sendHandsOff(int on) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return;
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(bus, &m, "com.tarvanel.ToolKit", "/com/tarvanel/ToolKit",
                                     "com.tarvanel.ToolKit1", "HandsOff") >= 0 &&
      sd_bus_message_append(m, "ii", on, 0) >= 0 && sd_bus_message_set_expect_reply(m, 0) >= 0 &&
      sd_bus_message_set_auto_start(m, 0) >= 0)
    sd_bus_send(bus, m, nullptr);
  sd_bus_message_unref(m);
  sd_bus_flush_close_unref(bus);
}

void giveBack() {
  // Both are released before the nameExists check, so this process's own share of the name no
  // longer counts and only a remaining sibling keeps the tray off.
  g_locks.release();
  g_sibling.release();
  // The last sibling to end gives the tray its commands back.
  if (g_handsOff && !qz::desktop::nameExists(kSiblingName)) sendHandsOff(0);
  // Cleared so a later call, such as the atexit run after giveControllerBack, sends nothing again.
  g_handsOff = false;
}

void announce() {
  // The guard makes this run once per process, so giveBack is registered with atexit only once.
  if (g_handsOff) return;
  g_sibling.share(kSiblingName);
  sendHandsOff(1);
  g_handsOff = true;
  atexit(giveBack);
}

}  // namespace

int lockControllers(const std::vector<std::string>& paths, const char* cmd) {
  // The announcement comes before the wait, so the tray keeps off even while acquire blocks; on
  // failure it stays in place until giveBack runs at exit.
  announce();
  std::string error;
  if (!g_locks.acquire(paths, waitMs(), &error)) {
    fprintf(stderr, "qztool %s: %s\n", cmd, error.c_str());
    return kBusy;
  }
  return kOk;
}

int lockControllersFor(const DeviceChoice& choice, const char* cmd) {
  return lockControllers(candidatePaths(choice), cmd);
}

std::vector<std::string> candidatePaths(const DeviceChoice& choice) {
  std::vector<std::string> paths;
  if (!choice.serial.empty()) {
    for (const auto& text : choice.serial) {
      SerialPort port;
      std::string error;
      if (!parseSerialPort(text, &port, &error)) continue;  // the caller reports it
      // A numeric device "3" locks $QZ_COM3 if that is set, else /dev/ttyS2; a non-numeric device
      // gives 0 and is locked under its own text.
      int number = atoi(port.device.c_str());
      if (number > 0) {
        const char* mapped = getenv(("QZ_COM" + std::to_string(number)).c_str());
        paths.push_back(mapped && *mapped ? mapped : "/dev/ttyS" + std::to_string(number - 1));
      } else {
        paths.push_back(port.device);
      }
    }
  } else {
    // Choosing neither driver nor HID means both.
    const bool all = !choice.driver && !choice.hid;
    paths = qz::desktop::controllerCandidates(all || choice.driver, all || choice.hid);
  }
  return paths;
}

void keepControllerLock(const std::string& path) { g_locks.keepOnly(path); }

void giveControllerBack() { giveBack(); }

}  // namespace qztool
