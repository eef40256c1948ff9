#include "ops/operations.h"

#include <cstring>

#include "qz/version.h"

namespace qz::ops {
namespace {

constexpr uint8_t kWaterIndexHigh = 0x00;
constexpr uint8_t kWaterIndex = 0x43;
constexpr uint8_t kWaterBits = 0x88;
constexpr uint8_t kWaterOffBit = 0x80;

bool exchange(SendFn send, DeviceHandle h, uint8_t packet[5]) {
  return send && h != QZ_NO_DEVICE && send(h, packet, packet) != 0;
}

// E0 00 43: the parameter byte, in packet[4]. False on a failed exchange or a reply for
// another index, which would otherwise be taken (and written back) as the water byte.
bool readWaterByte(SendFn send, DeviceHandle h, uint8_t packet[5]) {
  const uint8_t request[5] = {0xE0, kWaterIndexHigh, kWaterIndex, 0x00, 0x00};
  memcpy(packet, request, 5);
  return exchange(send, h, packet) && packet[1] == kWaterIndexHigh && packet[2] == kWaterIndex;
}

}  // namespace

Water readWaterMode(SendFn send, DeviceHandle h) {
  uint8_t feature[5] = {0xE0, 0x00, 0xF4, 0x00, 0x00};
  if (!exchange(send, h, feature) || !(feature[1] & 0x02) || !(feature[4] & 0x10)) return Water::Unsupported;
  uint8_t mode[5];
  if (!readWaterByte(send, h, mode)) return Water::Unsupported;
  return (mode[4] & kWaterBits) == 0 ? Water::On : Water::Off;
}

WaterWrite writeWaterMode(SendFn send, DeviceHandle h, bool on) {
  WaterWrite w;
  uint8_t open[5] = {0xF7, 0x00, 0x00, 0x00, 0x01};
  w.opened = exchange(send, h, open);
  uint8_t value[5];
  w.read = readWaterByte(send, h, value);
  if (w.read) {
    value[4] &= uint8_t(~kWaterBits);
    if (!on) value[4] |= kWaterOffBit;
    value[0] = 0xE1;
    w.written = exchange(send, h, value);
    // The store is confirmed by sending its own reply back.
    uint8_t store[5] = {0xEA, 0x00, 0xAA, 0x00, 0x00};
    w.stored = exchange(send, h, store) && exchange(send, h, store);
  }
  // The change is closed whatever happened; a refused opening leaves 0xAA in byte 0 of its
  // packet, which must not go out as an opcode.
  uint8_t close[5] = {0xF7, 0x00, 0x00, 0x00, 0x00};
  exchange(send, h, close);
  return w;
}

size_t parameterImageSize(const ParaListInfo& info) {
  size_t n = 0;
  if (info.sections & 0x80) n += info.apLength;
  if (info.sections & 0x40) n += info.bootLength;
  if (info.sections & 0x20) n += info.debugLength;
  for (uint8_t bit : {0x08, 0x04, 0x02, 0x01})
    if (info.sections & bit) n += info.slaveLength;
  return n;
}

std::string modelNameText(const char* field, size_t capacity) {
  return field ? std::string(field, strnlen(field, capacity)) : std::string();
}

const char* versionText() { return QZ_VERSION; }

}  // namespace qz::ops
