// qztool water [on|off]: reads or switches the water mode, the two bits 0x80 and 0x08 of
// parameter byte 0x43 (both clear: on), as the tray program's "Device 0" item does.
#include <cstdio>
#include <string>

#include "ops/operations.h"
#include "output.h"
#include "qztool.h"

namespace qztool {
namespace {

using qz::ops::Water;

const char* stateText(Water w) { return w == Water::On ? "on" : w == Water::Off ? "off" : "nothing"; }

int run(const DeviceChoice& choice, const std::string& want) {
  const bool json = choice.json;
  Controller c;
  if (int rc = openController(choice, "water", &c)) return rc;
  const Water state = qz::ops::readWaterMode(&SendCmd, c.handle);
  if (state == Water::Unsupported) {
    if (!controllerAnswers(c)) return commandFailed(c, "water", "reading the water mode");
    fprintf(stderr, "qztool water: %s has no water mode (feature bits 0x02 of byte 1 and 0x10 of byte 4 at index "
            "0xF4 are not both set)\n", controllerName(c).c_str());
    return kRefused;
  }
  Json j = resultDocument(c);
  j["waterMode"] = stateText(state);
  if (want.empty()) {
    if (json) printJson(j);
    else printf("water mode %s\n", stateText(state));
    return kOk;
  }
  const bool on = want == "on";
  const qz::ops::WaterWrite w = qz::ops::writeWaterMode(&SendCmd, c.handle, on);
  if (!w.read) {
    if (!w.opened && !controllerAnswers(c)) return commandFailed(c, "water", "opening the parameter change");
    fprintf(stderr, "qztool water: reading the parameter byte failed on %s%s; nothing was written, the water "
            "mode is still %s\n", controllerName(c).c_str(),
            w.opened ? "" : " (opening the parameter change was refused)", stateText(state));
    return kFailure;
  }
  const Water now = qz::ops::readWaterMode(&SendCmd, c.handle);
  if (!w.ok() || now != (on ? Water::On : Water::Off)) {
    fprintf(stderr, "qztool water: switching the water mode %s failed on %s: %s; the water mode now reads %s. "
            "Run `qztool water %s` again, or `qztool reset`\n", want.c_str(), controllerName(c).c_str(),
            !w.written ? "the write was not taken" : !w.stored ? "storing it failed (it is lost at the next restart)"
                                                              : "the byte did not change",
            stateText(now), want.c_str());
    return kFailure;
  }
  j["waterMode"] = want;
  j["was"] = stateText(state);
  if (json) printJson(j);
  else printf("water mode %s (was %s)\n", want.c_str(), stateText(state));
  return kOk;
}

}  // namespace

void addWaterCommand(CLI::App& app, int* exitCode) {
  auto* cmd = app.add_subcommand("water", "Read the water mode, or switch it on or off (stored in the controller)");
  auto* choice = optionStorage<DeviceChoice>();
  auto* want = optionStorage<std::string>();
  addDeviceOptions(cmd, choice);
  cmd->add_option("STATE", *want, "on or off; without it the mode is only read")->check(CLI::IsMember({"on", "off"}));
  cmd->add_flag("--json", choice->json,
                "print {\"schemaVersion\":1,\"path\",\"model\",\"waterMode\":\"on\"|\"off\"} (and \"was\" after a switch)");
  cmd->footer("The change is read back; a failure says what the mode reads now.\n");
  cmd->callback([choice, want, exitCode] { *exitCode = run(*choice, *want); });
}

}  // namespace qztool
