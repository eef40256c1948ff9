// qztool live: the controller's live-test value.
#include <cstdio>

#include "output.h"
#include "qztool.h"

namespace qztool {

// Opens the controller, reads one byte with QZLiveTest and prints it as a JSON field or as
// two-digit hex; for example, 10 prints "live test: 0x0A".
void addLiveCommand(CLI::App& app, int* exitCode) {
  auto* cmd = app.add_subcommand("live", "Read the controller's live-test value");
  auto* choice = optionStorage<DeviceChoice>();
  addDeviceOptions(cmd, choice);
  cmd->add_flag("--json", choice->json, "print {\"schemaVersion\":1,\"path\",\"model\",\"liveTest\":value}");
  cmd->callback([choice, exitCode] {
    Controller c;
    // The open result becomes the exit code, and the command stops here when that result is
    // nonzero.
    if ((*exitCode = openController(*choice, "live", &c))) return;
    uint8_t value = 0;
    if (!QZLiveTest(c.handle, &value)) {
      *exitCode = commandFailed(c, "live", "the live test");
      return;
    }
    if (choice->json) {
      Json j = resultDocument(c);
      j["liveTest"] = value;
      printJson(j);
      return;
    }
    printf("live test: 0x%02X\n", value);
  });
}

}  // namespace qztool
