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

// E0 00 43: the parameter byte, in packet[4]. False on a failed exchange.
bool readWaterByte(SendFn send, DeviceHandle h, uint8_t packet[5]) {
  const uint8_t request[5] = {0xE0, kWaterIndexHigh, kWaterIndex, 0x00, 0x00};
  memcpy(packet, request, 5);
  return exchange(send, h, packet);
}

// What the index bytes of a read reply say. A controller that echoes the index answers
// 00 43; one that does not leaves byte 2 at 0 (byte 1 then flags a paired read); anything
// else answers for another index.
enum class ReplyIndex { Water, None, Other };
ReplyIndex replyIndex(const uint8_t reply[5]) {
  if (reply[1] == kWaterIndexHigh && reply[2] == kWaterIndex) return ReplyIndex::Water;
  if (reply[2] == 0x00 && (reply[1] == 0x00 || reply[1] == 0x01)) return ReplyIndex::None;
  return ReplyIndex::Other;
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
  // A reply for another index is a failed read: writing with its bytes would change that
  // other parameter.
  const ReplyIndex index = readWaterByte(send, h, value) ? replyIndex(value) : ReplyIndex::Other;
  w.read = index != ReplyIndex::Other;
  if (w.read) {
    value[4] &= uint8_t(~kWaterBits);
    if (!on) value[4] |= kWaterOffBit;
    value[0] = 0xE1;
    // An echoing controller gets bytes 1..3 back as it left them; without an echo the
    // write names the index itself.
    if (index == ReplyIndex::None) value[1] = kWaterIndexHigh, value[2] = kWaterIndex, value[3] = 0x00;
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
