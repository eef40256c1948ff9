// What the tray program and qztool both do to a controller, written once: the water mode,
// the touch-state bytes, the size of a parameter image, the model-name text and the
// version text. Nothing here prints, loads a library or keeps state: every exchange goes
// through the SendCmd the caller passes (linked, or bound by name).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "qz/advanced.h"

namespace qz::ops {

using SendFn = int32_t (*)(DeviceHandle handle, const uint8_t* command, uint8_t* reply);

// ---- Touch state ------------------------------------------------------------------------
// The byte a controller reports (driver notification or HID input report) when touch is
// switched on again or off by the firmware (palm, water).
constexpr uint8_t kTouchEnabled = 0x0A;
constexpr uint8_t kTouchDisabled = 0x8A;
constexpr bool isTouchState(uint8_t b) { return b == kTouchEnabled || b == kTouchDisabled; }

// ---- Water mode -------------------------------------------------------------------------
// The water mode is parameter byte 0x43, bits 0x80 and 0x08 (both clear: on), offered when
// the feature read E0 00 F4 answers with bit 0x02 of byte 1 and bit 0x10 of byte 4.
enum class Water { Unsupported = -1, Off = 0, On = 1 };

// Reads the water mode: two exchanges, each bounded by the transport's time-out.
// Unsupported when the feature is missing or a read fails.
Water readWaterMode(SendFn send, DeviceHandle h);

// What a write did, step by step.
struct WaterWrite {
  bool opened = false;  // F7 00 00 00 01 taken
  bool read = false;    // the parameter byte was read inside the change window
  bool written = false; // E1 taken
  bool stored = false;  // EA and its confirmation taken
  bool ok() const { return read && written && stored; }
};

// Switches the water mode: opens the parameter change, reads the byte again, writes it
// back with only the two bits changed, stores it, and closes the change whatever happened.
// The write carries bytes 1..3 as the read's reply left them when the reply names index
// 00 43 (a controller that echoes the index); a reply without an index echo (byte 2 = 0,
// byte 1 = 0 or the paired-read flag 1) gets E1 00 43 00; a reply for any other index is a
// failed read, and nothing is written or stored then.
// A refused opening does not stop the write (some firmware refuses a change window that
// is already open).
WaterWrite writeWaterMode(SendFn send, DeviceHandle h, bool on);

// ---- Parameter image --------------------------------------------------------------------
// Bytes GetParaList and SetParaList take for info: the lists whose section bits are set
// (application 7, boot 6, debug 5, slaves 3..0), packed in that order.
size_t parameterImageSize(const ParaListInfo& info);

// ---- Texts ------------------------------------------------------------------------------
// A model-name field (up to its first zero byte, never past its capacity) as text.
std::string modelNameText(const char* field, size_t capacity);

// The version all programs show, from the project version.
const char* versionText();

}  // namespace qz::ops
