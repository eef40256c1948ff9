// qztool list: every controller that answers, on every transport asked for.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hid/hid_layer.h"
#include "qztool.h"
#include "serial/serial_port.h"

namespace qztool {
namespace {

// One row of the listing. family and transport stay empty when describe cannot open or query the
// controller.
struct Found {
  std::string path, model, family, transport;
  std::string node, serial, port;  // where a USB-HID controller sits; "" elsewhere
};

// This points at run's vector only while enumeration runs, and onFound dereferences it, so the
// enumerators must not call back after run resets it.
std::vector<Found>* g_found = nullptr;  // the C callback has no context argument

// Records the path and model, and adds the USB node, serial and port only when usbPlace can
// resolve the path.
void onFound(const char* path, const char* model) {
  Found f{path, model, "", "", "", "", ""};
  qz::hid::UsbPlace place;
  if (qz::hid::usbPlace(path, &place)) {
    f.node = place.node;
    f.serial = place.serial;
    f.port = place.port;
  }
  g_found->push_back(std::move(f));
}

// Fills family and transport of the entries from `first` on, and closes them again.
void describe(std::vector<Found>& found, size_t first) {
  // Opens each entry, asks its family and transport, and closes it. If any of the three calls
  // fails, the entry keeps empty fields. CloseDevice is called even when OpenDevice failed and h
  // is still QZ_NO_DEVICE.
  for (size_t i = first; i < found.size(); ++i) {
    DeviceHandle h = QZ_NO_DEVICE;
    int32_t is2K = 0, type = 0;
    if (OpenDevice(found[i].path.c_str(), &h) && IsQZ2K(h, &is2K) && GetDeviceType(h, &type)) {
      found[i].family = is2K ? "2K" : "KRXM";
      found[i].transport = transportName(type);
    }
    CloseDevice(h);
  }
}

int run(const DeviceChoice& choice) {
  // With no transport option, the driver and HID are searched. Serial ports are searched only when
  // named, because all does not add any.
  const bool all = !choice.driver && !choice.hid && choice.serial.empty();
  std::vector<Found> found;
  g_found = &found;
  std::vector<std::string> problems;

  std::vector<std::string> denied;  // messages for controllers this user may not open
  if (all || choice.driver) {
    // Only a permission error turns into messages about driver objects this user cannot open;
    // other enumeration failures pass silently.
    if (!EnumerateQZDevices(onFound) && (errno == EACCES || errno == EPERM)) denied = deniedDriverObjects();
    describe(found, 0);
  }
  if (all || choice.hid) {
    // HID entries are appended after the driver ones, so first lets describe open only the new
    // rows.
    size_t first = found.size();
    EnumerateHidDevices(onFound);
    describe(found, first);
    // Some controllers may answer while another refuses: try the ones that did not.
    std::vector<std::string> answered;
    // The HID paths that enumerated are handed over so that deniedHidControllers can report the
    // controllers that did not.
    for (size_t i = first; i < found.size(); ++i) answered.push_back(found[i].path);
    for (const auto& d : deniedHidControllers(answered))
      denied.push_back("cannot open " + d + ": permission denied; " + kUdevHint);
  }
  for (const auto& text : choice.serial) {
    SerialPort port;
    std::string error;
    if (!parseSerialPort(text, &port, &error)) {
      fprintf(stderr, "qztool list: %s\n", error.c_str());
      return kUsage;
    }
    // A numeric port text gives its number; a path such as /dev/ttyUSB0 makes atoi return 0.
    int number = atoi(port.device.c_str());
    if (number <= 0) {  // a device path: give it a port number of its own
      number = 99;
      // A path is reached as port 99 by putting it in $QZ_COM99, replacing any earlier value.
      setenv("QZ_COM99", port.device.c_str(), 1);
    }
    // The device file of the port: the path given, $QZ_COM<N> or /dev/ttyS<N-1>.
    char path[QZ_PATH_SIZE];
    // This device file fills the NODE column and the permission message. It is the text given when
    // the port is 99 or when portPath fails.
    const std::string device =
        number == 99 || !qz::serial::portPath(number, path, sizeof path) ? port.device : std::string(path);
    DeviceHandle h = QZ_NO_DEVICE;
    char model[QZ_MODEL_NAME_SIZE] = {};
    if (FindRSDevice(number, port.baud, &h, model)) {
      // Serial rows are always listed as family KRXM and transport serial, with the path being the
      // text the user typed.
      found.push_back({port.device, model, "KRXM", "serial", device, "", ""});
      CloseDevice(h);
    } else if (errno == EACCES || errno == EPERM) {
      denied.push_back(serialPermissionProblem(device));
    } else {
      problems.push_back("no controller answered on serial port " + port.device + " at " +
                         std::to_string(port.baud) + " baud (check the cable, the port and the speed)");
    }
  }
  g_found = nullptr;
  if (!choice.device.empty()) {  // only the controller named, as with every other command
    std::vector<std::string> paths;
    for (const auto& f : found) paths.push_back(f.path);
    std::string error;
    const int index = matchDevice(choice.device, paths, &error);
    // matchDevice returns -2 for an unusable --device text. Any other negative result leaves found
    // empty, and the command then ends with kNoController.
    if (index == -2) {
      fprintf(stderr, "qztool list: %s\n", error.c_str());
      return kUsage;
    }
    std::vector<Found> kept;
    if (index >= 0) kept.push_back(std::move(found[size_t(index)]));
    found.swap(kept);
  }

  // The JSON is written by hand. Path, model, node, serial, port and denied messages go through
  // jsonEscape; family and transport are printed as they are.
  if (choice.json) {
    printf("{\"controllers\":[");
    for (size_t i = 0; i < found.size(); ++i)
      printf("%s{\"path\":\"%s\",\"model\":\"%s\",\"family\":\"%s\",\"transport\":\"%s\",\"node\":\"%s\","
             "\"serial\":\"%s\",\"port\":\"%s\"}",
             i ? "," : "", jsonEscape(found[i].path).c_str(), jsonEscape(found[i].model).c_str(),
             found[i].family.c_str(), found[i].transport.c_str(), jsonEscape(found[i].node).c_str(),
             jsonEscape(found[i].serial).c_str(), jsonEscape(found[i].port).c_str());
    printf("],\"inaccessible\":[");
    for (size_t i = 0; i < denied.size(); ++i) printf("%s\"%s\"", i ? "," : "", jsonEscape(denied[i]).c_str());
    printf("]}\n");
  } else {
    // Columns a script can split on blanks: an unknown node, serial or port is "-".
    auto cell = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    // The header is printed only when there is at least one row.
    if (!found.empty())
      printf("%-44s %-10s %-6s %-9s %-13s %-16s %s\n", "PATH", "MODEL", "FAMILY", "TRANSPORT", "NODE", "USB-SERIAL",
             "USB-PORT");
    for (const auto& f : found)
      printf("%-44s %-10s %-6s %-9s %-13s %-16s %s\n", f.path.c_str(), f.model.c_str(), f.family.c_str(),
             f.transport.c_str(), cell(f.node).c_str(), cell(f.serial).c_str(), cell(f.port).c_str());
  }
  // Problems and denials go to stderr after the listing, so stdout holds only the table or the
  // JSON.
  for (const auto& p : problems) fprintf(stderr, "qztool list: %s\n", p.c_str());
  for (const auto& d : denied) fprintf(stderr, "qztool list: %s\n", d.c_str());
  // Any controller found means success, even if others were denied. Otherwise a denial gives
  // kPermission, and anything else gives kNoController.
  if (!found.empty()) return kOk;
  if (!denied.empty()) return kPermission;
  // The closing hint is printed only when no serial problem has already explained the empty
  // result.
  if (problems.empty() && !choice.device.empty())
    fprintf(stderr, "qztool list: no controller answers at %s (run `qztool list` for the paths)\n",
            choice.device.c_str());
  else if (problems.empty()) fprintf(stderr, "qztool list: no controller found (%s)\n",
                                all ? "looked on the vendor driver and HID; add --serial PORT for a serial line"
                                    : "on the transports asked for");
  return kNoController;
}

}  // namespace

void addListCommand(CLI::App& app, int* exitCode) {
  auto* cmd = app.add_subcommand("list", "List every controller that answers: path, model name, family, transport");
  auto* choice = optionStorage<DeviceChoice>();
  addDeviceOptions(cmd, choice);
  cmd->add_flag("--json", choice->json,
                "print {\"controllers\":[{\"path\",\"model\",\"family\",\"transport\",\"node\",\"serial\",\"port\"}...],"
                "\"inaccessible\":[...]}");
  cmd->footer("Without a transport option every transport is searched (serial ports only when named).\n"
              "--device lists only that controller: exit 0 when it answers, 3 when it does not. It takes\n"
              "the PATH, or for USB-HID the NODE, a udev symlink to it, the USB-SERIAL or the USB-PORT.\n"
              "Exit 4 when a controller exists that this user may not open (the message says how to fix it).\n\n"
              "Examples:\n"
              "  qztool list\n"
              "  qztool list --json --hid\n"
              "  qztool list --serial /dev/ttyUSB0@38400\n"
              "  qztool list --device /run/qz/QZUKRXM_API0\n"
              "  qztool list --device 1-1.4              # the controller on that USB port\n");
  cmd->callback([choice, exitCode] { *exitCode = run(*choice); });
}

}  // namespace qztool
