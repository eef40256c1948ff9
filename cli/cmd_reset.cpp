// qztool reset: the tray program's "Reset Touch Panel": the controller starts scanning again.
#include <cstdio>

#include "output.h"
#include "qztool.h"

namespace qztool {

// Registers reset. After the controller opens, one call switches scanning on; a zero return is
// reported as a failure, otherwise a JSON document or a line of text confirms the reset.
void addResetCommand(CLI::App& app, int* exitCode) {
  auto* cmd = app.add_subcommand("reset", "Reset the touch panel: the controller starts scanning again (as the tray's "
                                          "\"Reset Touch Panel\")");
  auto* choice = optionStorage<DeviceChoice>();
  addDeviceOptions(cmd, choice);
  cmd->add_flag("--json", choice->json, "print {\"schemaVersion\":1,\"path\",\"model\",\"reset\":\"touch panel\"}");
  cmd->callback([choice, exitCode] {
    Controller c;
    // A nonzero code from openController becomes the exit code and ends the callback.
    if ((*exitCode = openController(*choice, "reset", &c))) return;
    if (!EnablePCAPScan(c.handle, 1)) {
      *exitCode = commandFailed(c, "reset", "starting the scan");
      return;
    }
    if (choice->json) {
      Json j = resultDocument(c);
      j["reset"] = "touch panel";
      printJson(j);
      return;
    }
    printf("Reset touch panel finish.\n");
  });
}

}  // namespace qztool
