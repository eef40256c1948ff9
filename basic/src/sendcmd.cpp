// SendCmd: selection, the reply wait, and dispatch to the device's transport.
#include "state.h"
#include "transport.h"

namespace qz {

// The wait a HID or driver exchange sleeps before its first reply poll; opcodes other than D1, E1
// and EA get none.
int WaitBeforePoll(uint8_t opcode) {
  switch (opcode) {
    // D1's own wait applies only when it is positive; otherwise the device family's reply wait is
    // used.
    case 0xD1: return g_settings.d1WaitMs > 0 ? g_settings.d1WaitMs : g_settings.replyWaitMs;
    case 0xE1:
    case 0xEA: return g_settings.replyWaitMs;
    default: return 0;
  }
}

int32_t Exchange(DeviceHandle handle, const uint8_t* command, uint8_t* reply) {
  if (!command || !reply || !SelectDevice(handle)) return 0;
  // Reset on every exchange from the selected device, before the transport runs, so the waits read
  // from replyWaitMs match that device: 30 ms for the 2K family, otherwise 50 ms above 256
  // reported bytes and 5 ms at or below.
  if (g_current.is2KFamily)
    g_settings.replyWaitMs = 30;
  else
    g_settings.replyWaitMs = g_settings.reportedSize > 256 ? 50 : 5;
  const Transport* t = TransportFor(g_current.deviceType);
  return t ? t->exchange(handle, command, reply) : 0;
}

}  // namespace qz

extern "C" QZ_EXPORT int32_t SendCmd(DeviceHandle handle, const uint8_t* command, uint8_t* reply) {
  return qz::Exchange(handle, command, reply);
}
