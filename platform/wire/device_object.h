// The vendor driver's device-object protocol, spoken by the driver client (the device
// access library, the tray program's touch-state watch), the simulator and the tests.
//
// A device object is a SOCK_SEQPACKET Unix socket in $QZ_DRIVER_DIR ("QZUKRXM_API<n>",
// "QZU2K_API<n>" on USB, "QZSKRXM_API<n>", "QZS2K_API<n>" on a serial line). One request is
// one packet: u32 tag, u32 control code, u32 output capacity (all LE), then the input bytes.
// One completion is one packet: u32 tag, i32 status (0 = completed), then the output bytes.
// A notification request stays pending until the touch state changes or the connection ends.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qz::driver {

// Control codes. Two generations of send/read: a driver answering the version queries
// with a new enough version takes the newer pair.
constexpr uint32_t kVersionMajor = 0x223C00;  // output: i32
constexpr uint32_t kVersionMinor = 0x223C04;  // output: i32
constexpr uint32_t kVersionThird = 0x223C80;  // output: i32
constexpr uint32_t kNotifyOld = 0x223D44;     // pending; output: the touch-state byte
constexpr uint32_t kSendOld = 0x223D48;       // input: command packet
constexpr uint32_t kReadOld = 0x223D4C;       // output: reply packet or bulk block
constexpr uint32_t kNotifyNew = 0x223D84;
constexpr uint32_t kSendNew = 0x223D88;
constexpr uint32_t kReadNew = 0x223D8C;

constexpr size_t kRequestHeader = 12;    // tag, code, capacity
constexpr size_t kCompletionHeader = 8;  // tag, status
constexpr int32_t kStatusCompleted = 0;

}  // namespace qz::driver
