// Shared pieces of the qztool commands: exit codes, the device choice, output helpers.
#pragma once
#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qz/advanced.h"
#include "qz/basic.h"

namespace qztool {

// Keeps a value alive until the program ends, for option storage CLI11 points into; freed
// at exit so leak checkers stay quiet.
void retainUntilExit(std::shared_ptr<void> value);
template <typename T, typename... Args>
T* optionStorage(Args&&... args) {
  auto value = std::make_shared<T>(std::forward<Args>(args)...);
  retainUntilExit(value);
  return value.get();
}

// Exit codes, documented in `qztool --help` and the README.
enum Exit : int {
  kOk = 0,
  kFailure = 1,         // the controller or the system failed in another way
  kUsage = 2,           // bad command line
  kNoController = 3,    // no controller answered
  kPermission = 4,      // a controller exists but cannot be opened (udev rule missing)
  kRefused = 5,         // the controller refused a command (0xAA)
  kBadFile = 6,         // an input file is missing or malformed
  kBusy = 7,            // another program holds the controller longer than we wait
};

// A serial port as given on the command line: "3", "3@19200" or "/dev/ttyUSB0@115200".
struct SerialPort {
  std::string device;  // the port number or a device path
  int baud = 38400;
};
bool parseSerialPort(const std::string& text, SerialPort* out, std::string* error);

// Options every command that talks to a controller shares.
struct DeviceChoice {
  bool driver = false;
  bool hid = false;
  std::vector<std::string> serial;
  std::string device;  // a path as `qztool list` prints it, a node, USB serial or port
  bool json = false;
};
void addDeviceOptions(CLI::App* cmd, DeviceChoice* choice);

// HID controllers (vendor 7a3d) this user may not open, "/dev/hidraw3 (vendor 7a3d, product
// 7480)" each; paths in skip (controllers already found) are not tried again.
std::vector<std::string> deniedHidControllers(const std::vector<std::string>& skip);
// Device objects of the vendor driver this user may not connect to: one message each,
// naming the socket, its owner and mode, and what to do.
std::vector<std::string> deniedDriverObjects();
// The message for a serial port the user may not open: its owner, mode and the group to join.
std::string serialPermissionProblem(const std::string& device);
// The hint that ends a permission message.
extern const char* const kUdevHint;


// The entry of paths that --device names: the path itself, or for a HID controller its
// /dev node (a udev symlink leads to it), its USB serial number or its USB port path.
// -1 when none matches, -2 (with *error) when two controllers match.
int matchDevice(const std::string& device, const std::vector<std::string>& paths, std::string* error);

// The controller a command works on.
struct Controller {
  DeviceHandle handle = QZ_NO_DEVICE;
  std::string model, path, family, transport;
  ~Controller();
};
// Opens the controller the options choose (default: vendor driver first, then HID). On
// failure prints "qztool <cmd>: ..." with what to do and returns the exit code, else kOk.
// quietWhenNone: say nothing when the answer is kNoController (a caller that waits).
int openController(const DeviceChoice& choice, const char* cmd, Controller* out, bool quietWhenNone = false);
// After a library call failed: refused (the controller still answers) or gone. Prints
// "qztool <cmd>: <what> failed on <model> (<path>): ..." and returns kRefused or kFailure.
int commandFailed(const Controller& c, const char* cmd, const std::string& what);
const char* transportName(int32_t type);
// "QZ4321A (/run/qz/QZUKRXM_API0)" for messages: the texts escaped for a terminal, never an
// empty "()" when the path is unknown.
std::string controllerName(const Controller& c);
// True when the controller still answers its identity command: tells a refusal from a
// controller that is gone, for calls whose result says neither.
bool controllerAnswers(const Controller& c);

// A progress bar on stderr, drawn only when stderr is a terminal.
class Progress {
 public:
  Progress(const char* label, int total);
  ~Progress();
  void step();
  // Removes the bar from the line now (before a message, or when the run ends early).
  void clear();

 private:
  std::string label_;
  int total_, done_ = 0;
  bool tty_;
};

// A number option from lo (above it when aboveLo) to hi, finite: CLI11's own range checks let
// nan through, which would make a duration end at once or never.
CLI::Validator finiteNumber(double lo, double hi, bool aboveLo, const std::string& unit);

// Parses a byte written in hexadecimal: 0x1F or 1F.
bool parseByte(const std::string& text, uint8_t* out);

// Each command adds itself to the application; the action runs after parsing and sets
// the exit code.
void addListCommand(CLI::App& app, int* exitCode);
void addInfoCommand(CLI::App& app, int* exitCode);
void addResetCommand(CLI::App& app, int* exitCode);
void addWaterCommand(CLI::App& app, int* exitCode);
void addSwitchCommands(CLI::App& app, int* exitCode);  // scan, report, diag
void addFreqHopCommand(CLI::App& app, int* exitCode);
void addEchoCommand(CLI::App& app, int* exitCode);
void addLiveCommand(CLI::App& app, int* exitCode);
void addBootCommand(CLI::App& app, int* exitCode);
void addMpuResetCommand(CLI::App& app, int* exitCode);
void addParamsCommand(CLI::App& app, int* exitCode);
void addRawCommand(CLI::App& app, int* exitCode);
void addMonitorCommand(CLI::App& app, int* exitCode);
void addPackageCommand(CLI::App& app, int* exitCode);
void addGoldenCommand(CLI::App& app, int* exitCode);
void addLogCommand(CLI::App& app, int* exitCode);
void addCompletionCommand(CLI::App& app, int* exitCode);
void addViewCommand(CLI::App& app, int* exitCode);
void addRecordCommand(CLI::App& app, int* exitCode);
void addTestCommand(CLI::App& app, int* exitCode);

}  // namespace qztool
