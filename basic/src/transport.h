// One transport of the library: how a handle of its device types is opened, closed and
// used for one command exchange. SendCmd and the device table see transports only here.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "qz/basic.h"

namespace qz {

struct Transport {
  // Opens a device path as OpenDevice reopens a slot; QZ_NO_DEVICE on failure, with errno
  // telling why (EACCES for a node the user may not open, ENOENT for one that is gone).
  DeviceHandle (*open)(const char* path);
  // True when this transport opened the handle and it is still open.
  bool (*owns)(DeviceHandle handle);
  void (*close)(DeviceHandle handle);
  // One exchange with the current device (the meaning of SendCmd after selection).
  int32_t (*exchange)(DeviceHandle handle, const uint8_t* command, uint8_t* reply);
  // Bulk transfer: a block's values start at buf[blockOffset] (HID puts the report id
  // first). readBlock reads one block of n value bytes into buf, whose capacity is
  // n + blockOffset, and returns the number of value bytes delivered, or -1 on failure.
  // Null for a transport without block reads.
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
