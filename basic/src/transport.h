// One transport of the library: how a handle of its device types is opened, closed and
// used for one command exchange. SendCmd and the device table see transports only here.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "qz/basic.h"

namespace qz {

// Every operation runs on the caller's thread and is called with the library's state
// already selected for the handle (SelectDevice); none allocates or prints.
struct Transport {
  // Opens a device path as OpenDevice reopens a slot. Blocks for the open only (HID: the
  // hidraw node or the virtual socket's connect; driver: the connect to the device object;
  // serial: open the line; FindRSDevice configures it). Returns the handle, or QZ_NO_DEVICE
  // with errno telling why (EACCES for a node the user may not open, ENOENT for one that is
  // gone).
  DeviceHandle (*open)(const char* path);

  // True when this transport opened the handle and has not closed it. Never blocks.
  bool (*owns)(DeviceHandle handle);

  // Closes a handle this transport opened; others are left alone. Never blocks beyond the
  // close of the descriptor.
  void (*close)(DeviceHandle handle);

  // One command exchange: sends the 5-byte command and, while replies are expected, polls
  // for the reply with the same opcode. Blocks for the whole exchange:
  //   HID     up to 5 attempts of a feature report out, the opcode's wait (WaitBeforePoll)
  //           and up to 5 feature reads 1 ms apart; each report bounded by the HID layer
  //           (virtual devices 2 s, hidraw the kernel's control-transfer time-out);
  //   driver  up to 5 attempts of one send request and up to 5 read requests, each request
  //           bounded by driver::kRequestTimeoutMs (500 ms);
  //   serial  up to 5 attempts of a 6-byte frame out (10 ms per write call) and up to 5
  //           read calls of 30 ms, with the reply wait after a call that brought nothing.
  // Returns 1 with the reply in reply[0..4] (untouched while replies are off); 0 on failure,
  // with reply[0] = 0xAA and bytes 1..4 unchanged when the controller refused. command and
  // reply may be the same buffer.
  int32_t (*exchange)(DeviceHandle handle, const uint8_t* command, uint8_t* reply);

  // Bulk transfer: a block's values start at buf[blockOffset] (HID puts the report id
  // first). readBlock reads one block of n value bytes into buf, whose capacity is
  // n + blockOffset. Blocks for one transfer (HID: one feature report; driver: one read
  // request, 500 ms at most). Returns the number of value bytes delivered, or -1 on
  // failure. Null for a transport without block reads (serial).
  size_t blockOffset;
  long (*readBlock)(DeviceHandle handle, uint8_t* buf, size_t n);
};

extern const Transport kHidTransport;
// Transports added by later layers are null until they exist; a null entry fails cleanly.
extern const Transport* const kDriverTransport;
extern const Transport* const kSerialTransport;

// The open failures of one search, kept so that a search that finds nothing can say the
// weightiest: a controller the user may not open outweighs one that is busy, which
// outweighs one that did not answer, which outweighs a node that does not exist.
class OpenErrors {
 public:
  void note(int err) {
    if (rank(err) > rank(worst_)) worst_ = err;
  }
  // Sets errno for the caller of a search that failed and returns 0 for it to return.
  int32_t fail() const {
    errno = worst_ ? worst_ : ENODEV;
    return 0;
  }

 private:
  static int rank(int err) {
    switch (err) {
      case 0: return 0;
      case ENOENT: case ENODEV: case ENXIO: return 1;
      case EACCES: case EPERM: return 4;
      case EBUSY: return 3;
      default: return 2;
    }
  }
  int worst_ = 0;
};

// The transport of a device type, or nullptr for a type outside 1 to 4 (or not built).
const Transport* TransportFor(DeviceType type);
// The transport that opened this handle, or nullptr.
const Transport* TransportOwning(DeviceHandle handle);

}  // namespace qz
