// What the kernel says about a HID device: its HID_ID ("bus:vendor:product") and its report
// descriptor. The one reader of both for every part of the kit (the HID layer, the device
// watch, the tray's raw input): readHidrawNode. Header-only so that each can use it without
// linking the HID layer.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qz::hid {

// "0003:00007A3D:00007480" (each part hexadecimal, ids of 16 bits, nothing after them).
// False when malformed.
inline bool parseHidId(const char* text, uint16_t* vendor, uint16_t* product) {
  if (!text) return false;
  char* end;
  errno = 0;
  strtoul(text, &end, 16);
  if (end == text || *end != ':') return false;
  const char* v = end + 1;
  const unsigned long ven = strtoul(v, &end, 16);
  if (end == v || *end != ':') return false;
  const char* p = end + 1;
  const unsigned long prod = strtoul(p, &end, 16);
  if (end == p || *end != '\0' || errno || ven > 0xFFFF || prod > 0xFFFF) return false;
  if (vendor) *vendor = uint16_t(ven);
  if (product) *product = uint16_t(prod);
  return true;
}

// What a report descriptor says about its touch-screen collection (usage page 0x0D, usage
// 0x04): whether it has one, whether the device numbers its reports (any Report ID item),
// and the report ids declared inside the collection.
struct TouchCollection {
  bool present = false;
  bool numbered = false;
  std::vector<uint8_t> reportIds;
};

inline TouchCollection parseReportDescriptor(const uint8_t* data, size_t length) {
  TouchCollection tc;
  uint32_t usagePage = 0;
  uint32_t usage = 0;
  bool haveUsage = false;
  int depth = 0;
  bool inTouch = false;
  size_t i = 0;
  while (i < length) {
    const uint8_t prefix = data[i];
    if (prefix == 0xFE) {  // long item: skip its data
      if (i + 1 >= length) break;
      i += 3 + data[i + 1];
      continue;
    }
    const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (i + 1 + size > length) break;
    uint32_t value = 0;
    for (size_t k = 0; k < size; ++k) value |= uint32_t(data[i + 1 + k]) << (8 * k);
    const uint8_t tag = prefix & 0xFC;
    switch (tag) {
      case 0x04:  // usage page
        usagePage = value;
        break;
      case 0x08:  // usage (a four-byte usage names its own page)
        if (!haveUsage) {
          usage = size == 4 ? value : (usagePage << 16 | value);
          haveUsage = true;
        }
        break;
      case 0x84: {  // report id
        tc.numbered = true;
        bool known = false;
        for (uint8_t id : tc.reportIds) known = known || id == uint8_t(value);
        if (inTouch && !known) tc.reportIds.push_back(uint8_t(value));
        break;
      }
      case 0xA0:  // collection
        if (depth == 0 && value == 1 && haveUsage && usage == (0x0Du << 16 | 0x04)) {
          inTouch = true;
          tc.present = true;
        }
        ++depth;
        break;
      case 0xC0:  // end collection
        if (depth > 0 && --depth == 0) inTouch = false;
        break;
      default:
        break;
    }
    // Local items end with each main item.
    if (tag == 0x80 || tag == 0x90 || tag == 0xB0 || tag == 0xA0 || tag == 0xC0) haveUsage = false;
    i += 1 + size;
  }
  return tc;
}

// What a hidraw node's HID device tells: the ids of its HID_ID and what its report
// descriptor says about touch input.
struct HidrawNode {
  uint16_t vendor = 0;
  uint16_t product = 0;
  TouchCollection touch;  // empty when the descriptor cannot be read
};

namespace detail {

// A sysfs attribute, at most cap bytes of it (sysfs may hand a file over in pieces).
inline bool readAttribute(const std::string& path, std::string* out, size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[1024];
  bool ok = true;
  while (out->size() < cap) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - out->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    out->append(buf, size_t(n));
  }
  ::close(fd);
  return ok;
}

// The value of "KEY=" on a line of its own in a uevent text, or false.
inline bool ueventValue(const std::string& uevent, const char* key, std::string* value) {
  const size_t keyLen = strlen(key);
  for (size_t at = 0; at < uevent.size();) {
    size_t end = uevent.find('\n', at);
    if (end == std::string::npos) end = uevent.size();
    if (end - at > keyLen && uevent.compare(at, keyLen, key) == 0 && uevent[at + keyLen] == '=') {
      *value = uevent.substr(at + keyLen + 1, end - at - keyLen - 1);
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace detail

// Reads the HID device of a hidraw node: dir is the node's sysfs directory
// ("/sys/class/hidraw/hidraw3", or udev's path of the node), whose "device" is the HID
// device with its uevent (HID_ID) and report_descriptor. False when the ids cannot be had.
inline bool readHidrawNode(const std::string& dir, HidrawNode* out) {
  constexpr size_t kMaxUevent = 4096;
  constexpr size_t kMaxDescriptor = 4096;  // the kernel's own bound for a report descriptor
  *out = HidrawNode{};
  std::string uevent, id;
  if (!detail::readAttribute(dir + "/device/uevent", &uevent, kMaxUevent) ||
      !detail::ueventValue(uevent, "HID_ID", &id) || !parseHidId(id.c_str(), &out->vendor, &out->product))
    return false;
  std::string descriptor;
  if (detail::readAttribute(dir + "/device/report_descriptor", &descriptor, kMaxDescriptor))
    out->touch = parseReportDescriptor(reinterpret_cast<const uint8_t*>(descriptor.data()), descriptor.size());
  return true;
}

}  // namespace qz::hid
