// qztool water [on|off]: reads or switches the water mode, the two bits 0x80 and 0x08 of
// parameter byte 0x43 (both clear: on), as the tray program's "Device 0" item does.
#include <cstdio>
#include <string>

#include "ops/operations.h"
#include "qztool.h"

namespace qztool {
namespace {

using qz::ops::Water;

// Any value other than On or Off, Unsupported included, reads as "nothing".
const char* stateText(Water w) { return w == Water::On ? "on" : w == Water::Off ? "off" : "nothing"; }

// Reads the mode first and refuses controllers without one. With no STATE it only prints.
// Otherwise it writes, then reads back, and succeeds only when the write reports ok and the
// read-back equals the requested state.
int run(const DeviceChoice& choice, const std::string& want) {
  Controller c;
  if (int rc = openController(choice, "water", &c)) return rc;
  const Water state = qz::ops::readWaterMode(&SendCmd, c.handle);
  if (state == Water::Unsupported) {
    fprintf(stderr, "qztool water: %s (%s) has no water mode, or did not answer the read\n", c.model.c_str(),
            c.path.c_str());
    return kRefused;
  }
  if (want.empty()) {
    printf("water mode %s\n", stateText(state));
    return kOk;
  }
  // The CLI allows only on or off, so anything but "on" means off.
  const bool on = want == "on";
  const qz::ops::WaterWrite w = qz::ops::writeWaterMode(&SendCmd, c.handle, on);
  // The byte could not be read inside the write, so nothing changed and the state read at the
  // start still holds.
  if (!w.read) {
    fprintf(stderr, "qztool water: reading the parameter byte failed on %s (%s)%s; nothing was written, the water "
            "mode is still %s\n", c.model.c_str(), c.path.c_str(),
            w.opened ? "" : " (opening the parameter change was refused)", stateText(state));
    return kFailure;
  }
  const Water now = qz::ops::readWaterMode(&SendCmd, c.handle);
  // The reason names the first step that failed: write not taken, then storing, else a byte that
  // read back unchanged.
  if (!w.ok() || now != (on ? Water::On : Water::Off)) {
    fprintf(stderr, "qztool water: switching the water mode %s failed on %s (%s): %s; the water mode now reads %s. "
            "Run `qztool water %s` again, or `qztool reset`\n", want.c_str(), c.model.c_str(), c.path.c_str(),
            !w.written ? "the write was not taken" : !w.stored ? "storing it failed (it is lost at the next restart)"
                                                              : "the byte did not change",
            stateText(now), want.c_str());
    return kFailure;
  }
  printf("water mode %s (was %s)\n", want.c_str(), stateText(state));
  return kOk;
}

}  // namespace

// Both values live in optionStorage so the callback, run after parsing, still sees them.
void addWaterCommand(CLI::App& app, int* exitCode) {
  auto* cmd = app.add_subcommand("water", "Read the water mode, or switch it on or off (stored in the controller)");
  auto* choice = optionStorage<DeviceChoice>();
  // Everything that reaches the lower layer or the CLI stays constant per run; the fields are the
  // raw text of the options, checked later by run: kind by parseKind, range by parseRange (empty
  // means each frame scales itself).
  auto* want = optionStorage<std::string>();
  addDeviceOptions(cmd, choice);
  cmd->add_option("STATE", *want, "on or off; without it the mode is only read")->check(CLI::IsMember({"on", "off"}));
  cmd->footer("The change is read back; a failure says what the mode reads now.\n");
  cmd->callback([choice, want, exitCode] { *exitCode = run(*choice, *want); });
}

}  // namespace qztool
