// The device table, the current device and the exports that work on them.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "state.h"
#include "transport.h"

namespace qz {

namespace {
// Every slot starts with an empty path and no handle, and OpenDevice never opens an empty path, so
// a slot becomes usable only once a scan has filled it in.
constexpr DeviceSlot kDefaultSlot = {"", 38400, 1, 0, 0, QZ_NO_DEVICE, QZ_TYPE_HID};
constexpr ExchangeSettings kDefaultSettings = {0, 64, 0, 5, 1, {0, 0, 0, 0, 0}, 0};
}  // namespace

// A slot is free exactly when its handle is QZ_NO_DEVICE; RememberCurrentDevice fills free slots
// and CloseDevice empties them again.
DeviceSlot g_table[kSlotCount];
// This is the working copy of the addressed device that the transports read. SelectDevice skips
// reloading it when the handle already matches, so any code that rewrites its type or family must
// also reset its handle.
DeviceSlot g_current;
ExchangeSettings g_settings;

__attribute__((constructor)) static void LibraryLoad() {
  for (auto& s : g_table) s = kDefaultSlot;
  g_current = kDefaultSlot;
  g_settings = kDefaultSettings;
}

// Each open handle is closed through the transport that reports owning it; a handle that no
// transport owns is only forgotten.
__attribute__((destructor)) static void LibraryUnload() {
  for (auto& s : g_table) {
    if (s.handle == QZ_NO_DEVICE) continue;
    if (const Transport* t = TransportOwning(s.handle)) t->close(s.handle);
    s.handle = QZ_NO_DEVICE;
  }
  g_current.handle = QZ_NO_DEVICE;
}

// The terminator is copied too; a path of QZ_PATH_SIZE characters or more is refused and the field
// keeps its old contents.
bool CopyPath(char* field, const char* path) {
  size_t n = strnlen(path, QZ_PATH_SIZE);
  if (n >= QZ_PATH_SIZE) return false;
  memcpy(field, path, n + 1);
  return true;
}

// Only six fields are reloaded from the slot, so g_current.devicePath keeps whatever the last scan
// wrote.
bool SelectDevice(DeviceHandle handle) {
  if (handle == QZ_NO_DEVICE) return false;
  if (handle == g_current.handle) return true;
  for (const auto& s : g_table) {
    if (s.handle != handle) continue;
    g_current.handle = s.handle;
    g_current.deviceType = s.deviceType;
    g_current.comPort = s.comPort;
    g_current.is2KFamily = s.is2KFamily;
    g_current.usesReportId = s.usesReportId;
    g_current.baudRate = s.baudRate;
    return true;
  }
  return false;
}

// A handle that already has a slot is not stored twice; otherwise the device takes the first free
// slot.
void RememberCurrentDevice() {
  for (const auto& s : g_table)
    if (s.handle == g_current.handle) return;
  for (auto& s : g_table) {
    if (s.handle != QZ_NO_DEVICE) continue;
    s = g_current;  // all seven fields, the path included
    return;
  }
  // All 16 slots in use: the device stays usable only while it is current.
}

// KRXM replies put the low byte first and 2K replies the high byte: r1 0x34 and r2 0x12 give
// 0x1234 (4660) on KRXM. With bit 15 set, an F4 with zero arguments is sent and the bit is
// cleared. A nonzero r4 on KRXM adds a letter, so r4 1 gives 'A'.
void MakeModelName(char* name, const uint8_t* r) {
  unsigned number = g_current.is2KFamily ? r[1] * 256u + r[2] : r[2] * 256u + r[1];
  if (number & 0x8000) {
    g_settings.sharedPacket[0] = 0xF4;
    memset(g_settings.sharedPacket + 1, 0, 4);
    Exchange(g_current.handle, g_settings.sharedPacket, g_settings.sharedPacket);
    number &= 0x7FFF;
  }
  uint8_t letter = r[4];
  if (!g_current.is2KFamily && letter != 0)
    snprintf(name, QZ_MODEL_NAME_SIZE, "QZ%u%c", number, char(letter + 0x40));
  else
    snprintf(name, QZ_MODEL_NAME_SIZE, "QZ%u", number);
}

// Both driver types share the one driver transport; an unknown type yields null.
const Transport* TransportFor(DeviceType type) {
  switch (type) {
    case QZ_TYPE_HID: return &kHidTransport;
    case QZ_TYPE_DRIVER_USB:
    case QZ_TYPE_DRIVER_SERIAL: return kDriverTransport;
    case QZ_TYPE_SERIAL: return kSerialTransport;
    default: return nullptr;
  }
}

const Transport* TransportOwning(DeviceHandle handle) {
  if (handle == QZ_NO_DEVICE) return nullptr;
  // The driver and serial transports may be null, and are then skipped.
  for (const Transport* t : {&kHidTransport, kDriverTransport, kSerialTransport})
    if (t && t->owns(handle)) return t;
  return nullptr;
}

}  // namespace qz

using namespace qz;

extern "C" {

// Only paths that a scan has already put in the table can be opened; an open slot hands back its
// existing handle.
QZ_EXPORT int32_t OpenDevice(const char* path, DeviceHandle* handle) {
  if (!path || !handle || strnlen(path, QZ_PATH_SIZE) >= QZ_PATH_SIZE) return 0;
  DeviceSlot* slot = nullptr;
  for (auto& s : g_table) {
    if (strcmp(s.devicePath, path) == 0) {
      slot = &s;
      break;
    }
  }
  if (!slot) return 0;
  g_current.is2KFamily = slot->is2KFamily;
  g_current.deviceType = slot->deviceType;
  g_current.usesReportId = slot->usesReportId;
  if (slot->handle != QZ_NO_DEVICE) {
    g_current.handle = slot->handle;
    *handle = slot->handle;
    return 1;
  }
  const Transport* t = TransportFor(slot->deviceType);
  g_current.handle = t && slot->devicePath[0] ? t->open(slot->devicePath) : QZ_NO_DEVICE;
  if (g_current.handle == QZ_NO_DEVICE) return 0;
  slot->handle = g_current.handle;
  *handle = g_current.handle;
  return 1;
}

// Unknown or foreign handles still report success.
QZ_EXPORT int32_t CloseDevice(DeviceHandle handle) {
  if (handle == QZ_NO_DEVICE) return 1;
  // Only what the library opened is closed; a foreign handle is left alone.
  const Transport* t = TransportOwning(handle);
  if (!t) return 1;
  for (auto& s : g_table) {
    if (s.handle == handle) {
      s.handle = QZ_NO_DEVICE;
      break;
    }
  }
  // Resetting the current handle makes the next SelectDevice of a reused handle reload its slot.
  if (g_current.handle == handle) g_current.handle = QZ_NO_DEVICE;
  t->close(handle);
  return 1;
}

QZ_EXPORT int32_t GetDeviceType(DeviceHandle handle, int32_t* type) {
  if (!type || !SelectDevice(handle)) return 0;
  *type = g_current.deviceType;
  return 1;
}

QZ_EXPORT int32_t IsQZ2K(DeviceHandle handle, int32_t* is2K) {
  if (!is2K || !SelectDevice(handle)) return 0;
  *is2K = g_current.is2KFamily;
  return 1;
}

}  // extern "C"
