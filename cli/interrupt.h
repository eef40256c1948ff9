// Ctrl+C and SIGTERM for commands that must finish the current unit, keep what they gathered
// and clean up on the controller before they end.
#pragma once

namespace qztool {

// From now until the program ends, SIGINT and SIGTERM set a flag instead of ending the
// program. Blocking calls then return early with EINTR where the system allows it.
void catchInterrupts();

// True once SIGINT or SIGTERM arrived after catchInterrupts().
bool interrupted();

// The exit status for the signal that arrived: 130 for SIGINT, 143 for SIGTERM (0 if none).
int interruptExit();

// "interrupted" or "terminated", for messages.
const char* interruptWord();

}  // namespace qztool
