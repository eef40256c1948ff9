/*
 * Opens one controller for a subcommand: a serial port, a named path or USB place, or a search of
 * the vendor driver and then HID, holding locks while candidates are asked and keeping the lock on
 * the one chosen. Failures become exit codes; permission errors are checked against driver
 * objects, HID nodes and serial devices to print ownership and the fix. onPath fills vectors
 * reached through g_paths and g_models, which are set just around each enumeration because the
 * callback takes no context. Shared helpers follow: the progress bar, a number validator, byte
 * parsing and command-failure classification.
 */
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hid/hid_layer.h"
#include "controller_lock.h"
#include "qztool.h"
#include "serial/serial_port.h"

namespace qztool {

// The static vector holds each shared_ptr, and so its object, until static destruction at exit;
// nothing is ever removed.
void retainUntilExit(std::shared_ptr<void> value) {
  static std::vector<std::shared_ptr<void>> kept;
  kept.push_back(std::move(value));
}

const char* const kUdevHint =
    "the udev rule 60-qz-touch.rules (package qz-tools) gives access to the user at the local seat and to the "
    "qz-touch group: away from the seat (a service, an SSH session) run sudo usermod -aG qz-touch $USER and log in "
    "again; without the package, sudo cp packaging/60-qz-touch.rules /etc/udev/rules.d/ && sudo systemd-sysusers "
    "packaging/qz-touch.sysusers && sudo udevadm control --reload && sudo udevadm trigger, and plug the controller in "
    "again (serial ports need the dialout group instead)";

// Splits at the last '@'. The speed must be whole decimal text within 1..4000000, then one of the
// four the controller speaks, and an out-of-range strtol result fails the first check. Without '@'
// out->baud keeps its default. "3@38400" gives device "3"; "@38400" fails with no port.
bool parseSerialPort(const std::string& text, SerialPort* out, std::string* error) {
  std::string device = text;
  auto at = text.rfind('@');
  if (at != std::string::npos) {
    device = text.substr(0, at);
    std::string baud = text.substr(at + 1);
    char* end = nullptr;
    long b = strtol(baud.c_str(), &end, 10);
    if (baud.empty() || *end || b <= 0 || b > 4000000) {
      *error = "bad line speed '" + baud + "' in '" + text + "' (e.g. 3@38400)";
      return false;
    }
    if (b != 19200 && b != 38400 && b != 57600 && b != 115200) {
      *error = "unsupported line speed " + baud + " in '" + text + "' (the controller speaks 19200, 38400, 57600 or 115200)";
      return false;
    }
    out->baud = int(b);
  }
  if (device.empty()) {
    *error = "no port in '" + text + "' (a port number like 3, or a device path like /dev/ttyUSB0)";
    return false;
  }
  out->device = device;
  return true;
}

// The flags are not exclusive here: openController lets --serial win over --device, and --driver
// or --hid each limit the search to one side.
void addDeviceOptions(CLI::App* cmd, DeviceChoice* choice) {
  auto* g = cmd->add_option_group("device", "Which controllers (default: vendor driver first, then HID)");
  g->add_flag("--driver", choice->driver, "controllers behind the vendor driver's device objects");
  g->add_flag("--hid", choice->hid, "controllers on USB-HID (hidraw, and virtual devices of qzsim)");
  g->add_option("--serial", choice->serial,
                "controller on a serial port: PORT[@BAUD], PORT a number (maps to $QZ_COM<N> or "
                "/dev/ttyS<N-1>) or a device path; BAUD defaults to 38400");
  g->add_option("--device", choice->device,
                "the controller with this path as `qztool list` prints it, or on USB-HID its node (/dev/hidraw3), "
                "a udev symlink to the node, its USB serial number or its USB port path (1-1.4)");
}

namespace {

bool isPermission(int err) { return err == EACCES || err == EPERM; }

// "owned by root:dialout, mode 0660" for a file, or "" when it cannot be looked at.
std::string ownerAndMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "";
  // Unknown users and groups are shown by number; the mode keeps the permission, setuid, setgid
  // and sticky bits in octal.
  const passwd* pw = getpwuid(st.st_uid);
  const group* gr = getgrgid(st.st_gid);
  char text[160];
  snprintf(text, sizeof text, "owned by %s:%s, mode %04o", pw ? pw->pw_name : std::to_string(st.st_uid).c_str(),
           gr ? gr->gr_name : std::to_string(st.st_gid).c_str(), unsigned(st.st_mode & 07777));
  return text;
}

// The group owning the device names the group to join; "dialout" when stat or the lookup fails.
std::string groupOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "dialout";
  const group* gr = getgrgid(st.st_gid);
  return gr ? gr->gr_name : "dialout";
}

}  // namespace

// Lists HID controllers of the vendor that exist but may not be opened. A node that opens is
// closed at once and not listed, nodes in skip are passed over, and only EACCES or EPERM count.
// Each entry names the USB node when its place is known.
std::vector<std::string> deniedHidControllers(const std::vector<std::string>& skip) {
  struct Ctx {
    const std::vector<std::string>* skip;
    std::vector<std::string> found;
  } ctx{&skip, {}};
  // Each branch returns true, so every enumerated path is visited.
  qz::hid::enumerate(&ctx, [](void* c, const char* path) {
    auto* x = static_cast<Ctx*>(c);
    uint16_t vendor = 0, product = 0;
    if (!qz::hid::parsePath(path, &vendor, &product) || vendor != 0x7a3d) return true;
    for (const auto& s : *x->skip)
      if (s == path) return true;
    intptr_t h = qz::hid::open(path);
    if (h != qz::hid::kNoHandle) {
      qz::hid::close(h);
      return true;
    }
    if (!isPermission(qz::hid::lastOpenError())) return true;  // gone or busy is not a permission problem
    qz::hid::UsbPlace place;
    char line[400];
    snprintf(line, sizeof line, "%s (vendor 7a3d, product %04x)", qz::hid::usbPlace(path, &place) ? place.node : path,
             product);
    x->found.emplace_back(line);
    return true;
  });
  return ctx.found;
}

// Looks in QZ_DRIVER_DIR, or /run/qz when it is unset or empty. An unreadable directory yields one
// message, and only for a permission error. Names start with QZ and contain _API, sorted for
// stable output; an object is listed only when write access fails for lack of permission.
std::vector<std::string> deniedDriverObjects() {
  std::vector<std::string> found;
  const char* d = getenv("QZ_DRIVER_DIR");
  const std::string dir = d && *d ? d : "/run/qz";
  DIR* dp = opendir(dir.c_str());
  if (!dp) {
    if (isPermission(errno))
      found.push_back("cannot read the vendor driver's directory " + dir + ": permission denied (" +
                      ownerAndMode(dir) + "); ask the administrator of the driver daemon to let your user in, "
                      "or run as the user that owns it");
    return found;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(dp)) {
    const std::string name = e->d_name;
    if (name.rfind("QZ", 0) == 0 && name.find("_API") != std::string::npos) names.push_back(name);
  }
  closedir(dp);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    // errno is read only after access() has failed, thanks to the short-circuit.
    if (access(path.c_str(), W_OK) == 0 || !isPermission(errno)) continue;
    found.push_back("cannot connect to " + path + ": permission denied (socket " + ownerAndMode(path) +
                    "); run as its owner, or have the driver daemon give your group access to it");
  }
  return found;
}

std::string serialPermissionProblem(const std::string& device) {
  const std::string group = groupOf(device);
  return "cannot open " + device + ": permission denied (" + ownerAndMode(device) + "); add your user to the " +
         group + " group (sudo usermod -aG " + group + " $USER) and log in again";
}

}  // namespace qztool

namespace qztool {

const char* transportName(int32_t type) {
  switch (type) {
    case QZ_TYPE_HID: return "hid";
    case QZ_TYPE_DRIVER_USB: return "driver-usb";
    case QZ_TYPE_DRIVER_SERIAL: return "driver-serial";
    case QZ_TYPE_SERIAL: return "serial";
    default: return "?";
  }
}

// The Controller closes its own handle when it goes out of scope, so every early return of a
// command closes the device.
Controller::~Controller() {
  if (handle != QZ_NO_DEVICE) CloseDevice(handle);
}

namespace {

std::vector<std::string>* g_paths = nullptr;  // the C callback has no context argument
std::vector<std::string>* g_models = nullptr;
// With g_models set, a model is pushed for every path, empty when none is given, so both vectors
// stay index-aligned.
void onPath(const char* path, const char* model) {
  g_paths->push_back(path);
  if (g_models) g_models->push_back(model ? model : "");
}

// A query that fails leaves family or transport as it was.
void describe(Controller* c) {
  int32_t is2K = 0, type = 0;
  if (IsQZ2K(c->handle, &is2K)) c->family = is2K ? "2K" : "KRXM";
  if (GetDeviceType(c->handle, &type)) c->transport = transportName(type);
}

// Why the finders found nothing: errno of the driver search and of the HID search (0 when
// not searched). A controller the user may not open is exit 4 with the fix, never "none".
int noController(const DeviceChoice& choice, const char* cmd, int driverErr, int hidErr, bool quiet) {
  // Specific diagnoses come first: driver objects, then HID nodes. A generic line is added only
  // when the search failed on permission and nothing specific was found. Any permission finding
  // returns kPermission even when quiet.
  std::vector<std::string> denied;
  if (isPermission(driverErr))
    for (auto& d : deniedDriverObjects()) denied.push_back(std::move(d));
  if (isPermission(hidErr))
    for (const auto& d : deniedHidControllers({}))
      denied.push_back("cannot open " + d + ": permission denied; " + kUdevHint);
  if (isPermission(driverErr) && denied.empty())
    denied.push_back("a device object of the vendor driver refused the connection: permission denied");
  if (isPermission(hidErr) && denied.empty())
    denied.push_back(std::string("a HID controller refused to open: permission denied; ") + kUdevHint);
  for (const auto& d : denied) fprintf(stderr, "qztool %s: %s\n", cmd, d.c_str());
  if (!denied.empty()) return kPermission;
  // quiet only suppresses the "none found" text.
  if (quiet) return kNoController;
  if (!choice.device.empty())
    fprintf(stderr, "qztool %s: no controller answers at %s (run `qztool list` for the paths)\n", cmd,
            choice.device.c_str());
  else
    fprintf(stderr, "qztool %s: no controller found (%s); check the cable, or start qzsim to try without hardware\n",
            cmd,
            choice.driver ? "looked behind the vendor driver in $QZ_DRIVER_DIR"
            : choice.hid  ? "looked on USB-HID"
                          : "looked behind the vendor driver, then on USB-HID; add --serial PORT for a serial line");
  return kNoController;
}

}  // namespace

// Returns the index of the match, -1 for none, or -2 with error set when two controllers match. An
// exact path wins first. Otherwise a /dev/ path is followed through up to 8 symlinks to a hidraw
// node and compared with each HID path's node; any other text is compared with the USB serial
// number and port path.
int matchDevice(const std::string& device, const std::vector<std::string>& paths, std::string* error) {
  for (size_t i = 0; i < paths.size(); ++i)
    if (paths[i] == device) return int(i);
  // A node or a udev symlink to one: the hidraw name it leads to.
  std::string node;
  if (device.rfind("/dev/", 0) == 0) {
    node = device;
    for (int hops = 0; hops < 8; ++hops) {  // a udev symlink, maybe to another one
      // Compares the 6 characters after the last slash: "/dev/hidraw3" stops the walk.
      if (node.compare(node.rfind('/') + 1, 6, "hidraw") == 0) break;  // the node itself
      char target[PATH_MAX];
      const ssize_t n = readlink(node.c_str(), target, sizeof target - 1);
      if (n <= 0) break;
      target[n] = '\0';
      // A relative target is read from the link's directory: a link /dev/qz/touch to ../hidraw1
      // becomes "/dev/qz/../hidraw1".
      node = target[0] == '/' ? std::string(target) : node.substr(0, node.rfind('/') + 1) + target;
    }
    // "/dev/input/../hidraw1" and the like: a udev link names its node relative to itself.
    for (size_t at; (at = node.find("/../")) != std::string::npos;) {
      const size_t start = node.rfind('/', at == 0 ? 0 : at - 1);
      node.erase(start == std::string::npos ? 0 : start, at + 3 - (start == std::string::npos ? 0 : start));
    }
  }
  int found = -1;
  for (size_t i = 0; i < paths.size(); ++i) {
    qz::hid::UsbPlace place;
    if (!qz::hid::usbPlace(paths[i].c_str(), &place)) continue;
    const bool match = node.empty() ? (device == place.serial || device == place.port) : node == place.node;
    if (!match) continue;
    if (found >= 0) {
      *error = "two controllers answer to '" + device + "' (" + paths[size_t(found)] + " and " + paths[i] +
               "); name one by its path or USB port (see `qztool list`)";
      return -2;
    }
    found = int(i);
  }
  return found;
}

// Takes the locks first, then one of three ways sets the handle, and sometimes path and model; the
// common tail fills model, family and transport, learns a missing path and keeps the lock on it.
int openController(const DeviceChoice& choice, const char* cmd, Controller* out, bool quietWhenNone) {
  // Finding asks every candidate for its identity: hold them all until the choice is made.
  if (int rc = lockControllersFor(choice, cmd)) return rc;
  char model[QZ_MODEL_NAME_SIZE] = {};
  DeviceHandle h = QZ_NO_DEVICE;
  if (!choice.serial.empty()) {
    SerialPort port;
    std::string error;
    // An empty error here means more than one --serial was given.
    if (choice.serial.size() > 1 || !parseSerialPort(choice.serial[0], &port, &error)) {
      fprintf(stderr, "qztool %s: %s\n", cmd, error.empty() ? "give one --serial port" : error.c_str());
      return kUsage;
    }
    // A number names a port directly. A path gives atoi 0, so it gets port 99 and is handed down
    // through QZ_COM99, the variable that port number is looked up in.
    int number = atoi(port.device.c_str());
    if (number <= 0) {  // a device path: give it a port number of its own
      number = 99;
      setenv("QZ_COM99", port.device.c_str(), 1);
    }
    if (!FindRSDevice(number, port.baud, &h, model)) {
      // errno is saved before the calls below can change it.
      const int err = errno;
      char path[QZ_PATH_SIZE];
      // A numbered port is reported by the device path it maps to, when portPath can name it.
      const std::string device = number == 99 ? port.device
                                 : (qz::serial::portPath(number, path, sizeof path) ? std::string(path) : port.device);
      if (isPermission(err)) {
        fprintf(stderr, "qztool %s: %s\n", cmd, serialPermissionProblem(device).c_str());
        return kPermission;
      }
      if (err == EBUSY) {
        fprintf(stderr, "qztool %s: %s is in use by another program; close it and try again\n", cmd, device.c_str());
        return kFailure;
      }
      if (err == ENOENT) {
        fprintf(stderr, "qztool %s: serial port %s does not exist (plug the adapter in, or name another port)\n",
                cmd, device.c_str());
        return kNoController;
      }
      fprintf(stderr, "qztool %s: no controller answered on serial port %s at %d baud (check the cable, the port "
              "and the speed)\n", cmd, port.device.c_str(), port.baud);
      return kNoController;
    }
    out->path = port.device;
  } else if (!choice.device.empty()) {
    // One callback fills both vectors, so paths[i] and models[i] belong together; --hid and
    // --driver skip the other side.
    std::vector<std::string> paths, models;
    g_paths = &paths;
    g_models = &models;
    if (!choice.hid) EnumerateQZDevices(onPath);
    if (!choice.driver) EnumerateHidDevices(onPath);
    g_paths = nullptr;
    g_models = nullptr;
    std::string error;
    const int index = matchDevice(choice.device, paths, &error);
    if (index == -2) {
      fprintf(stderr, "qztool %s: %s\n", cmd, error.c_str());
      return kUsage;
    }
    // When nothing matches or the open fails, each allowed enumeration runs again without a
    // callback, only for its errno, which noController turns into permission advice.
    if (index >= 0) out->model = models[size_t(index)];  // OpenDevice names no model
    // The enumeration leaves the others open; they close when the program ends.
    if (index < 0 || !OpenDevice(paths[size_t(index)].c_str(), &h))
      return noController(choice, cmd, choice.hid ? 0 : EnumerateQZDevices(nullptr) ? 0 : errno,
                          choice.driver ? 0 : EnumerateHidDevices(nullptr) ? 0 : errno, quietWhenNone);
    out->path = paths[size_t(index)];
  } else {
    // Default search: the driver first, HID only when the driver found nothing and HID is allowed;
    // each errno is taken right after its own search.
    bool found = false;
    int driverErr = 0, hidErr = 0;
    if (!choice.hid) {
      found = FindQZDevice(&h, model);
      driverErr = found ? 0 : errno;
    }
    if (!found && !choice.driver) {
      found = FindHidDevice(&h, model);
      hidErr = found ? 0 : errno;
    }
    if (!found) return noController(choice, cmd, driverErr, hidErr, quietWhenNone);
  }
  out->handle = h;
  if (out->model.empty()) out->model = model;
  describe(out);
  if (out->path.empty()) {
    // Learn the path from an enumeration of the same transport: the first that answers.
    std::vector<std::string> paths;
    g_paths = &paths;
    if (out->transport == "hid") EnumerateHidDevices(onPath); else EnumerateQZDevices(onPath);
    g_paths = nullptr;
    if (!paths.empty()) out->path = paths.front();
  }
  // The lock kept is the one on the chosen path; with no path known, none is kept.
  if (!out->path.empty()) keepControllerLock(out->path);
  return kOk;
}

// Tells a refusal from a dead link by sending one more harmless request: an answer means the
// controller is alive and merely refused (kRefused), silence means kFailure. The values read are
// discarded.
int commandFailed(const Controller& c, const char* cmd, const std::string& what) {
  uint16_t a = 0;
  uint8_t b = 0, d = 0;
  const bool alive = SendEE(c.handle, &a, &b, &d);
  if (alive) {
    fprintf(stderr, "qztool %s: %s was refused by %s; the controller may not support it\n", cmd, what.c_str(),
            controllerName(c).c_str());
    return kRefused;
  }
  fprintf(stderr, "qztool %s: %s failed on %s: the controller does not answer; check the connection and try "
          "again\n", cmd, what.c_str(), controllerName(c).c_str());
  return kFailure;
}

// Draws only when stderr is a terminal, so piped output gets no bar.
Progress::Progress(const char* label, int total) : label_(label), total_(total), tty_(isatty(2)) {}

Progress::~Progress() {
  if (tty_ && done_ > 0) fprintf(stderr, "\r\033[K");
}

// A 30-character bar: 7 of 20 steps fill 7 * 30 / 20 = 10 characters. A total of 0 or less draws
// nothing.
void Progress::step() {
  ++done_;
  if (!tty_ || total_ <= 0) return;
  const int width = 30, filled = done_ * width / total_;
  fprintf(stderr, "\r%s [%s%s] %d/%d", label_.c_str(), std::string(filled, '#').c_str(),
          std::string(width - filled, ' ').c_str(), done_, total_);
  fflush(stderr);
}

// The CLI validator returns an empty string to accept and the message to reject. aboveLo makes lo
// exclusive: with lo 0, "0" fails under aboveLo and passes otherwise. "inf", "nan" and trailing
// text always fail.
CLI::Validator finiteNumber(double lo, double hi, bool aboveLo, const std::string& unit) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        char* end = nullptr;
        const double v = strtod(text.c_str(), &end);
        if (text.empty() || *end || !std::isfinite(v) || (aboveLo ? v <= lo : v < lo) || v > hi) {
          char range[96];
          snprintf(range, sizeof range, "%s %g and up to %g", aboveLo ? "above" : "from", lo, hi);
          return "'" + text + "' is not a number of " + unit + " " + range;
        }
        return {};
      },
      unit);
}

// Accepts one or two hex digits with an optional 0x or 0X: "0x1F" and "ff" pass, "100", "0x" and
// "-1" fail. The prefix is stripped only when digits follow it.
bool parseByte(const std::string& text, uint8_t* out) {
  if (text.empty() || text.size() > 4) return false;
  std::string t = text;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  if (t.empty() || t.size() > 2) return false;
  // strtoul would take "-1" as 0xFF and " 1" as 1: only hexadecimal digits are a byte.
  for (char ch : t)
    if (!isxdigit(static_cast<unsigned char>(ch))) return false;
  char* end = nullptr;
  unsigned long v = strtoul(t.c_str(), &end, 16);
  if (*end) return false;
  *out = uint8_t(v);
  return true;
}

}  // namespace qztool
