// The virtual HID socket protocol, spoken by the HID layer's virtual back end, the tray
// program's input-report reader, the simulator and the tests.
//
// A device is a SOCK_SEQPACKET Unix socket named "hid#vid_xxxx&pid_yyyy#<tail>" in
// $QZ_VIRTUAL_HID_DIR. One request is one packet: u8 op, 3 zero bytes, u32 LE length, then
// the data (report id first). One answer is one packet: i32 LE status (0 = done, else a
// negative errno), then for kGetFeature and kReadInput the report (id first).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qz::vhid {

enum Op : uint8_t {
  kSendFeature = 1,  // data: the feature report; answer: status
  kGetFeature = 2,   // data: the report id; length: bytes wanted; answer: status, report
  kSendOutput = 3,   // data: the output report; answer: status
  kReadInput = 4,    // length: bytes wanted; answered when the device has an input report
};

constexpr size_t kRequestHeader = 8;  // op, 3 zero bytes, u32 length
constexpr size_t kAnswerHeader = 4;   // i32 status

// The socket name of a virtual device: "hid#vid_" + 4 + "&pid_" + 4 + "#" + a tail without
// a slash, so a path never leaves the directory.
inline bool validName(const char* name) {
  const size_t n = strlen(name);
  return n > 22 && strncmp(name, "hid#vid_", 8) == 0 && strncmp(name + 12, "&pid_", 5) == 0 &&
         name[21] == '#' && !strchr(name, '/');
}

}  // namespace qz::vhid
