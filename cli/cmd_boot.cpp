// qztool boot [--slave N]: the master (or a slave) enters its boot loader, ready for new
// firmware. Touch stops until firmware is written, so it asks first.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "output.h"
#include "qztool.h"

namespace qztool {

// The option values are reached through pointers the callback captures, and are read only when the
// callback runs after parsing.
void addBootCommand(CLI::App& app, int* exitCode) {
  auto* cmd = app.add_subcommand("boot", "Put the master (or slave N) into its boot loader; asks unless --yes");
  auto* choice = optionStorage<DeviceChoice>();
  auto* slave = optionStorage<int>(0);
  auto* yes = optionStorage<bool>(false);
  addDeviceOptions(cmd, choice);
  // Left at 0 it means the master; 1 to 4 picks a slave.
  cmd->add_option("--slave", *slave, "slave chip 1 to 4 instead of the master")->check(CLI::Range(1, 4));
  cmd->add_flag("--yes,-y", *yes, "do not ask");
  cmd->add_flag("--json", choice->json,
                "print {\"schemaVersion\":1,\"path\",\"model\",\"bootLoader\":0 for the master or the slave number}");
  cmd->callback([choice, slave, yes, exitCode] {
    Controller c;
    // A nonzero code from openController is kept as the exit code and ends the command.
    if ((*exitCode = openController(*choice, "boot", &c))) return;
    const std::string chip = *slave ? "slave " + std::to_string(*slave) : std::string("the master");
    if (!*yes) {
      // With no terminal on standard input it refuses with kUsage instead of reading an answer
      // from a pipe or file, and nothing is sent.
      if (!isatty(0)) {
        fprintf(stderr, "qztool boot: not asking without a terminal; add --yes to put %s of %s into its boot loader\n",
                chip.c_str(), controllerName(c).c_str());
        *exitCode = kUsage;
        return;
      }
      fprintf(stderr, "Put %s of %s into its boot loader? Touch stops until new firmware is written. [y/N] ",
              chip.c_str(), controllerName(c).c_str());
      char line[16] = {};
      // Only an answer beginning with y or Y goes on; an empty line, any other word or end of
      // input gives kFailure.
      if (!fgets(line, sizeof line, stdin) || (line[0] != 'y' && line[0] != 'Y')) {
        fprintf(stderr, "qztool boot: nothing sent\n");
        *exitCode = kFailure;
        return;
      }
    }
    // The slave number picks the call: 0 enters the master's boot loader, 1 to 4 that slave's.
    const bool ok = *slave ? EnterSlaveBootMode(c.handle, *slave) : EnterBootMode(c.handle);
    if (!ok) {
      *exitCode = commandFailed(c, "boot", "entering the boot loader of " + chip);
      return;
    }
    if (choice->json) {
      Json j = resultDocument(c);
      j["bootLoader"] = *slave;
      printJson(j);
      return;
    }
    printf("%s is in its boot loader\n", chip.c_str());
  });
}

}  // namespace qztool
