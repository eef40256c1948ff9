// qztool log: the tray program's firmware information log, written without a display by the
// same component, so both write the same bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "interrupt.h"
#include "log/standalone.h"
#include "output.h"
#include "qztool.h"

namespace qztool {
namespace {

struct LogOptions {
  std::string directory;
  bool json = false;
};

// The program's environment, with the log's directory chosen on the command line (else the
// current directory). There is no second place: a directory that cannot be written is the
// user's to fix, and no directory is made that was not asked for.
class CliEnvironment : public qz::toolkit::log::SystemEnvironment {
 public:
  explicit CliEnvironment(std::string dir) : dir_(std::move(dir)) {}
  std::string programDirectory() override { return dir_; }
  std::string dataDirectory() override { return dir_; }

 private:
  std::string dir_;
};

// The directory as given, ending in '/'; empty with a message when it cannot take the log.
std::string logDirectory(const std::string& given) {
  std::string dir = given;
  if (dir.empty()) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
      fprintf(stderr, "qztool log: the current directory cannot be found (%s); give one with --dir\n", strerror(errno));
      return {};
    }
    dir = cwd;
  }
  struct stat st {};
  const char* why = nullptr;
  if (stat(dir.c_str(), &st) != 0) why = strerror(errno);
  else if (!S_ISDIR(st.st_mode)) why = "not a directory";
  else if (access(dir.c_str(), W_OK | X_OK) != 0) why = strerror(errno);
  if (why) {
    fprintf(stderr, "qztool log: cannot write the log into %s: %s; give a directory you can write with --dir\n",
            terminalText(dir).c_str(), why);
    return {};
  }
  return dir.back() == '/' ? dir : dir + "/";
}

// After an interrupted data phase: what the log's last step does to the controller (hopping
// mode back, diagnostic mode off) and scanning on, which the collection had stopped.
void restoreController(qz::toolkit::log::StandaloneLog& run) {
  DeviceHandle device = run.device();
  if (device == QZ_NO_DEVICE) return;
  const auto& st = run.log().state();
  if ((st.featureFlags[1] & 0x40) && (st.featureFlags[0] & 0x02) && st.hoppingMode != 255) {
    uint8_t p[5] = {0xF5, 0x00, 0xFF, 0x00, st.hoppingMode};
    SendCmd(device, p, p);
  }
  EnableDiagMode(device, 0);
  EnablePCAPScan(device, 1);
}

int runLog(const LogOptions& o) {
  using qz::toolkit::log::Outcome;
  const std::string dir = logDirectory(o.directory);
  if (dir.empty()) return kFailure;
  CliEnvironment env(dir);
  qz::toolkit::log::StandaloneLog run(env);
  // Ctrl+C and SIGTERM end the log after the current table: the file ends at a line.
  catchInterrupts();
  run.start();
  auto due = std::chrono::steady_clock::now();
  while (run.log().writing() && !interrupted()) {
    due += std::chrono::milliseconds(100);  // the tray program's timer period
    if (due < std::chrono::steady_clock::now()) due = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(due);
    if (interrupted() || !run.tick()) break;
  }
  const auto& log = run.log();
  const std::string path = log.filePath();
  if (interrupted()) {
    // A signal may also have cut the exchange of the last step short; either way the file
    // holds whole tables only, and the controller is put back as the last step would.
    const bool complete = log.outcome() == Outcome::Written && !log.endedEarly();
    if (run.log().writing()) run.log().freeBuffers();  // closes the file after the last whole table
    restoreController(run);
    if (path.empty())
      fprintf(stderr, "qztool log: %s before the log file was opened; nothing was written\n", interruptWord());
    else
      fprintf(stderr, "qztool log: %s; the log %s %s; the controller is back to scanning, out of the diagnostic "
              "mode\n", interruptWord(), terminalText(path).c_str(),
              complete ? "is complete" : "ends early, after the last whole table (at a line end)");
    if (o.json && !path.empty()) {
      Json j = jsonDocument();
      j["file"] = utf8Text(path);
      j["complete"] = complete;
      printJson(j);
    }
    return interruptExit();
  }
  if (log.outcome() != Outcome::Written) {
    fprintf(stderr, "qztool log: %s\n", terminalText(log.message()).c_str());
    if (log.message() == qz::toolkit::messageText(qz::toolkit::log::kCodeNoDevice)) return kNoController;
    return kFailure;
  }
  if (log.endedEarly()) {
    fprintf(stderr, "qztool log: %s The log ends early: %s\n", terminalText(log.message()).c_str(),
            terminalText(path).c_str());
    if (o.json) {
      Json j = jsonDocument();
      j["file"] = utf8Text(path);
      j["complete"] = false;
      printJson(j);
    }
    return kFailure;
  }
  if (o.json) {
    Json j = jsonDocument();
    j["file"] = utf8Text(path);
    j["complete"] = true;
    printJson(j);
  } else {
    printf("%s\n", path.c_str());
  }
  return kOk;
}

}  // namespace

void addLogCommand(CLI::App& app, int* exitCode) {
  auto* o = optionStorage<LogOptions>();
  CLI::App* cmd = app.add_subcommand(
      "log",
      "Write the firmware information log of the controller (the vendor-driver controller, else "
      "the first HID controller), as the tray program's \"&Log FW Info\" does, and print the "
      "file's path. The log is appended to \"<model> Firmware Information.csv\" in the current "
      "directory, or in the directory --dir names.");
  cmd->add_option("--dir", o->directory, "write the log into this directory (it must exist and be writable)");
  cmd->add_flag("--json", o->json, "print {\"schemaVersion\":1,\"file\":path,\"complete\":true|false}");
  cmd->footer(
      "Ctrl+C or SIGTERM ends the log after the current table: the file ends at a line end, the\n"
      "controller is restored (scanning on, diagnostic mode off, hopping mode back), exit 130 / 143.\n");
  cmd->callback([o, exitCode] { *exitCode = runLog(*o); });
}

}  // namespace qztool
