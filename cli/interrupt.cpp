#include "interrupt.h"

#include <signal.h>

namespace qztool {
namespace {

volatile sig_atomic_t g_signal = 0;

void onSignal(int sig) {
  if (g_signal == 0) g_signal = sig;
}

}  // namespace

void catchInterrupts() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a waiting read or poll returns so the loop sees the flag
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool interrupted() { return g_signal != 0; }

int interruptExit() { return g_signal ? 128 + g_signal : 0; }

const char* interruptWord() { return g_signal == SIGTERM ? "terminated" : "interrupted"; }

}  // namespace qztool
