// qztool info: what the controller says about itself, in one page (or one JSON object).
#include <cmath>
#include <cstdio>
#include <string>

#include "output.h"
#include "qztool.h"

namespace qztool {
namespace {

// Formats n bytes as two-digit uppercase hex joined by single spaces. For example, {0x0A, 0xFF}
// gives "0x0A 0xFF", and n of 0 gives an empty string; item holds at most " 0xFF" and its
// terminator.
std::string hexList(const uint8_t* b, int n) {
  std::string out;
  char item[16];
  for (int i = 0; i < n; ++i) {
    snprintf(item, sizeof item, "%s0x%02X", i ? " " : "", b[i]);
    out += item;
  }
  return out;
}

// Opens the chosen controller, then reads each block of information in turn. Only the firmware
// version read is required; every other read sets a have-flag, and a block whose read failed is
// left out of both the JSON and the text output.
int run(const DeviceChoice& choice) {
  Controller c;
  // A nonzero result from openController is already the exit code, so it is passed on unchanged.
  if (int rc = openController(choice, "info", &c)) return rc;

  FWVersionInfo ver{};
  // This is the one read whose failure fails the command; commandFailed supplies the exit code.
  if (!GetFWVersion(c.handle, &ver)) return commandFailed(c, "info", "reading the firmware version");
  FWInfo fw{};
  const bool haveFw = GetFWInfo(c.handle, &fw);
  PanelInfo panel{};
  char panelText[40] = {}, lensText[40] = {};
  bool havePanel = GetPanelInfo(c.handle, &panel);
  if (havePanel) {
    // A failed name lookup empties the text, so the output shows a blank name rather than whatever
    // the call left in the buffer.
    if (!GetPanelSizeInfo(c.handle, panel.panelSizeCode, panelText)) panelText[0] = 0;
    if (!GetCoverLensInfo(c.handle, panel.coverLensCode, lensText)) lensText[0] = 0;
  }
  uint8_t state[4] = {}, feature[4] = {}, paramFlags[5] = {};
  uint32_t thresholds[3] = {};
  const bool haveState = GetStateFlag(c.handle, state);
  const bool haveFeature = GetFeatureFlag(c.handle, feature);
  const bool haveParamFlags = GetParameterFlag(c.handle, paramFlags);
  const bool haveThresholds = GetThreshold(c.handle, thresholds);
  PinNumberInfo pins{};
  const bool havePins = GetPinNumber(c.handle, &pins);
  // Starts at -1 for each part, but these values are only shown when GetQZDriverVersion reports
  // success.
  int32_t driver[3] = {-1, -1, -1};
  const bool haveDriver = GetQZDriverVersion(c.handle, driver);
  panelText[sizeof panelText - 1] = lensText[sizeof lensText - 1] = 0;
  fw.modelText[sizeof fw.modelText - 1] = fw.releaseSuffix[sizeof fw.releaseSuffix - 1] = 0;
  ver.masterVersion[QZ_VERSION_TEXT_SIZE - 1] = 0;
  // Clamps the reported slave count into 0..QZ_MAX_SLAVES so the loops only index valid
  // slaveVersion rows. A negative count gives 0, and a count above the maximum gives
  // QZ_MAX_SLAVES.
  const int slaves = ver.slaveCount < 0 ? 0 : ver.slaveCount > QZ_MAX_SLAVES ? QZ_MAX_SLAVES : ver.slaveCount;
  for (int i = 0; i < slaves; ++i) ver.slaveVersion[i][QZ_VERSION_TEXT_SIZE - 1] = 0;

  if (choice.json) {
    // Turns raw bytes into a JSON array of numbers, one element per byte.
    auto bytes = [](const uint8_t* b, int n) {
      Json a = Json::array();
      for (int i = 0; i < n; ++i) a.push_back(b[i]);
      return a;
    };
    Json j = jsonDocument();
    j["path"] = utf8Text(c.path);
    j["model"] = utf8Text(c.model);
    j["family"] = c.family;
    j["transport"] = c.transport;
    j["master"] = utf8Text(ver.masterVersion);
    j["slaves"] = Json::array();
    for (int i = 0; i < slaves; ++i) j["slaves"].push_back(utf8Text(ver.slaveVersion[i]));
    if (haveFw) {
      char version[32];
      // Major and minor become one string; for example, 2 and 5 give "2.5".
      snprintf(version, sizeof version, "%d.%d", fw.versionMajor, fw.versionMinor);
      // For example, with a panelSize of 10.14, multiplying by 10 gives 101.4, rounding gives 101,
      // and dividing by 10 gives 10.1.
      j["fwinfo"] = {{"model", utf8Text(fw.modelText)},
                     {"version", version},
                     {"build", fw.buildNumber},
                     {"suffix", utf8Text(fw.releaseSuffix)},
                     // One decimal, as the controller's tables give them.
                     {"panelSize", std::round(double(fw.panelSize) * 10) / 10},
                     {"coverLens", std::round(double(fw.coverLens) * 10) / 10},
                     {"sensorPins", fw.sensorPinNumber},
                     {"driverPins", fw.driverPinNumber}};
    }
    // The names are present only when GetPanelInfo succeeded, and they may be empty strings if
    // their lookups failed.
    if (havePanel) {
      j["panelName"] = utf8Text(panelText);
      j["coverLensName"] = utf8Text(lensText);
    }
    if (haveState) j["stateFlags"] = bytes(state, 4);
    if (haveFeature) j["featureFlags"] = bytes(feature, 4);
    if (haveParamFlags) j["parameterFlags"] = bytes(paramFlags, 5);
    if (haveThresholds) j["thresholds"] = {thresholds[0], thresholds[1], thresholds[2]};
    if (havePins)
      j["pins"] = {{"sensors", pins.sensorCount},
                   {"drivers", pins.driverCount},
                   {"sectors", pins.sectorCount},
                   {"masterSensors", pins.masterSensorCount},
                   {"slaveSensors", pins.slaveSensorCount}};
    if (haveDriver) j["driverVersion"] = {driver[0], driver[1], driver[2]};
    printJson(j);
    // The JSON branch returns here, so the text lines below are printed only without --json.
    return kOk;
  }
  // Controller texts are escaped: a byte such as ESC must not reach the terminal.
  printf("Controller      : %s (%s, %s) %s\n", terminalText(c.model).c_str(), c.family.c_str(), c.transport.c_str(),
         terminalText(c.path).c_str());
  printf("Master firmware : %s\n", terminalText(ver.masterVersion).c_str());
  // Slaves are numbered from 1 for people, although they are stored from index 0.
  for (int i = 0; i < slaves; ++i) printf("Slave %d firmware: %s\n", i + 1, terminalText(ver.slaveVersion[i]).c_str());
  if (haveFw) {
    // A space goes before the suffix only when there is one. For example, build 12 with suffix
    // "rc" prints "build 12 rc", and with no suffix it prints "build 12".
    printf("FW info         : %s %d.%d build %d%s%s\n", terminalText(fw.modelText).c_str(), fw.versionMajor,
           fw.versionMinor, fw.buildNumber, fw.releaseSuffix[0] ? " " : "", terminalText(fw.releaseSuffix).c_str());
    printf("Panel size      : %.1f\"   cover lens %.1f mm\n", double(fw.panelSize), double(fw.coverLens));
  }
  if (havePanel) {
    printf("Panel           : %s\n", terminalText(panelText).c_str());
    printf("Cover lens      : %s\n", terminalText(lensText).c_str());
  }
  if (haveState) printf("State flags     : %s (flag, stat, stat2, diag)\n", hexList(state, 4).c_str());
  if (haveFeature) printf("Feature flags   : %s\n", hexList(feature, 4).c_str());
  if (haveParamFlags) printf("Parameter flags : %s\n", hexList(paramFlags, 5).c_str());
  if (haveThresholds) printf("Thresholds      : %u %u %u\n", thresholds[0], thresholds[1], thresholds[2]);
  if (havePins)
    printf("Pins            : %u sensor x %u driver lines, %u sectors (master %u, slaves %u sensor lines)\n",
           pins.sensorCount, pins.driverCount, pins.sectorCount, pins.masterSensorCount, pins.slaveSensorCount);
  if (haveDriver) printf("Driver version  : %d.%d.%d\n", driver[0], driver[1], driver[2]);
  // Missing optional blocks do not change the exit code.
  return kOk;
}

}  // namespace

void addInfoCommand(CLI::App& app, int* exitCode) {
  auto* cmd = app.add_subcommand("info", "Firmware versions, identity, panel, flags, thresholds, pins, driver version");
  auto* choice = optionStorage<DeviceChoice>();
  addDeviceOptions(cmd, choice);
  cmd->add_flag("--json", choice->json, "print one JSON object (schema below)");
  cmd->footer(
      "JSON: {\"schemaVersion\":1,\"path\",\"model\",\"family\":\"KRXM\"|\"2K\",\"transport\",\"master\":version text,\n"
      "  \"slaves\":[version text...], and when the controller answers them: \"fwinfo\":{\"model\",\"version\":\"2.5\",\n"
      "  \"build\",\"suffix\",\"panelSize\":inches,\"coverLens\":mm,\"sensorPins\",\"driverPins\"},\n"
      "  \"panelName\", \"coverLensName\" (texts of the controller's tables),\n"
      "  \"stateFlags\":[4 bytes], \"featureFlags\":[4], \"parameterFlags\":[5], \"thresholds\":[3],\n"
      "  \"pins\":{\"sensors\",\"drivers\",\"sectors\",\"masterSensors\",\"slaveSensors\"},\n"
      "  \"driverVersion\":[major,minor,third] (vendor-driver controllers only)}\n"
      "A part the controller refuses is left out; only a failed firmware version read fails the command.\n"
      "Texts are UTF-8: controller bytes that are not UTF-8 are read as Latin-1 (0xE9 is \"\\u00e9\").\n");
  // The callback keeps the option storage pointer and writes run's result into *exitCode.
  cmd->callback([choice, exitCode] { *exitCode = run(*choice); });
}

}  // namespace qztool
