// qztool mpu-reset: restarts the controller's microprocessor.
#include <cstdio>

#include "output.h"
#include "qztool.h"

namespace qztool {

// Registers the mpu-reset subcommand, whose callback opens the chosen controller, asks it to
// restart its microprocessor and reports the outcome: a failure through commandFailed's exit code,
// and success as one plain line or, with --json, as the shared result document with a "reset"
// field added.
void addMpuResetCommand(CLI::App& app, int* exitCode) {
  auto* cmd = app.add_subcommand("mpu-reset", "Restart the controller's microprocessor");
  auto* choice = optionStorage<DeviceChoice>();
  addDeviceOptions(cmd, choice);
  cmd->add_flag("--json", choice->json, "print {\"schemaVersion\":1,\"path\",\"model\",\"reset\":\"microprocessor\"}");
  cmd->callback([choice, exitCode] {
    Controller c;
    if ((*exitCode = openController(*choice, "mpu-reset", &c))) return;
    if (!ResetMPU(c.handle)) {
      *exitCode = commandFailed(c, "mpu-reset", "the microprocessor reset");
      return;
    }
    if (choice->json) {
      Json j = resultDocument(c);
      j["reset"] = "microprocessor";
      printJson(j);
      return;
    }
    printf("microprocessor reset\n");
  });
}

}  // namespace qztool
