// qztool echo B0 B1 B2 B3: the controller echoes four bytes; a line check.
#include <cstdio>
#include <string>
#include <vector>

#include "output.h"
#include "qztool.h"

namespace qztool {

void addEchoCommand(CLI::App& app, int* exitCode) {
  auto* cmd = app.add_subcommand("echo", "Send four bytes (hexadecimal) that the controller must echo unchanged");
  auto* choice = optionStorage<DeviceChoice>();
  auto* bytes = optionStorage<std::vector<std::string>>();
  addDeviceOptions(cmd, choice);
  // expected(4) takes exactly four values, so the loop below may index 0 to 3.
  cmd->add_option("BYTES", *bytes, "four bytes, e.g. 12 34 56 78 or 0x12 ...")->required()->expected(4);
  cmd->add_flag("--json", choice->json, "print {\"schemaVersion\":1,\"path\",\"model\",\"echo\":[4 byte values]}");
  cmd->callback([choice, bytes, exitCode] {
    uint8_t b[4];
    // Every byte is parsed before the controller is opened, so a bad one ends with kUsage and
    // nothing is sent.
    for (int i = 0; i < 4; ++i)
      if (!parseByte((*bytes)[i], &b[i])) {
        fprintf(stderr, "qztool echo: '%s' is not a byte (00 to FF, hexadecimal)\n", terminalText((*bytes)[i]).c_str());
        *exitCode = kUsage;
        return;
      }
    Controller c;
    if ((*exitCode = openController(*choice, "echo", &c))) return;
    // A failed echo goes through commandFailed, whose result becomes the exit code.
    if (!QZEcho(c.handle, b)) {
      *exitCode = commandFailed(c, "echo", "the echo");
      return;
    }
    if (choice->json) {
      Json j = resultDocument(c);
      // The four bytes go out as a JSON array of numbers.
      j["echo"] = {b[0], b[1], b[2], b[3]};
      printJson(j);
      return;
    }
    // Printed in hexadecimal, the base the arguments are read in.
    printf("echo %02X %02X %02X %02X ok\n", b[0], b[1], b[2], b[3]);
  });
}

}  // namespace qztool
