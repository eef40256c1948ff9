/*
 * Builds the table of exported device-library calls that the fault tests drive. Each Export row
 * names a call, the device state it needs, its output buffer sizes, an optional step that reads
 * from the controller first, the call itself, cleanup after success, the packets whose refusal it
 * accepts, its worst-case exchange count and a check on its result. makeTable fills the rows
 * through helpers that set defaults per group, and exports() builds the table once. Enumeration
 * rows route through FoundPath, which records names into the row's Args while g_found points
 * there, and paths into g_paths.
 */
#include "exports.h"

#include <algorithm>
#include <cstring>

#include "ops/operations.h"

// Each row names only what differs from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qzfault {
namespace {

using qzsim::Packet;
using Outs = uint8_t* const*;

// Views the k-th output buffer as whatever type the row's call expects; nothing here checks that
// the row's sizes gave that buffer room for a T.
template <typename T>
T* as(Outs o, int k) {
  return reinterpret_cast<T*>(o[k]);
}

// ---- What calls take from the controller beforehand

using qz::ops::parameterImageSize;


// Fills a.pins and a.frame from the controller; && stops at the first failing query. frameSizes,
// frameRecord and frameExchanges all read the values stored here.
bool prepFrame(DeviceHandle h, Args& a) { return GetPinNumber(h, &a.pins) && GetRawCountBufferSize(h, &a.frame); }
bool prepLists(DeviceHandle h, Args& a) {
  if (!GetParaListInfo(h, &a.lists)) return false;
  // Zero-filled and sized from the list info just read, so GetParaList (or prepImage) can read
  // into it directly.
  a.image.assign(parameterImageSize(a.lists), 0);
  return true;
}
// Runs prepLists first, so the image buffer already has the size the list info asks for when
// GetParaList fills it.
bool prepImage(DeviceHandle h, Args& a) { return prepLists(h, a) && GetParaList(h, &a.lists, a.image.data()); }
// The boot list alone (a caller may select fewer lists than the controller has): every
// write waits for its reply, so the whole image would make each case slow.
bool prepBootImage(DeviceHandle h, Args& a) {
  if (!GetParaListInfo(h, &a.lists)) return false;
  // Masking before the size is computed makes the image only as large as the lists still selected,
  // so SetParaList later writes just those bytes.
  a.lists.sections &= 0x40;
  a.image.assign(parameterImageSize(a.lists), 0);
  return GetParaList(h, &a.lists, a.image.data());
}
bool prepUi(DeviceHandle h, Args& a) {
  memset(&a.ui, 0, sizeof a.ui);  // its padding goes into the output as well
  // The image is read before the settings; initUi then copies both into the call's two outputs.
  return prepImage(h, a) && GetParaUISetting(h, &a.ui);
}
// FindPreDevice searches on the transport of the current device.
bool prepSelect(DeviceHandle h, Args&) {
  // The type itself is discarded; only whether the query succeeds decides if the row can run.
  int32_t type;
  return GetDeviceType(h, &type) != 0;
}

// UpdateParaUISetting reads its inputs from o[0] and o[1], so the prepared settings and image are
// copied there before the call; an empty image leaves o[1] as it is.
void initUi(const Args& a, Outs o) {
  memcpy(o[0], &a.ui, sizeof a.ui);
  if (!a.image.empty()) memcpy(o[1], a.image.data(), a.image.size());
}

// Two bytes per value: for example, mutualValueCount 300, sectorValueCount 4 and
// totalDriveValueCount 20 give buffers of 600, 8 and 40 bytes.
std::vector<size_t> frameSizes(const Args& a) {
  return {size_t(a.frame.mutualValueCount) * 2, size_t(a.frame.sectorValueCount) * 2,
          size_t(a.frame.totalDriveValueCount) * 2};
}

// The caller's buffer record for a frame, pointing at the three outputs.
RawCountBuffer frameRecord(const Args& a, Outs o) {
  RawCountBuffer b = a.frame;
  // A count of zero gets a null pointer rather than an address inside a zero-size output.
  b.mutualValues = b.mutualValueCount ? as<uint16_t>(o, 0) : nullptr;
  b.sectorValues = b.sectorValueCount ? as<uint16_t>(o, 1) : nullptr;
  b.totalDriveValues = b.totalDriveValueCount ? as<uint16_t>(o, 2) : nullptr;
  return b;
}

// ---- Cleanup: what a successful call opened

void closeFound(const Args&, Outs o) { CloseDevice(*as<DeviceHandle>(o, 0)); }

// What an enumeration reports: a path and a name each within its field, else a mark the
// row's check refuses.
constexpr char kUnterminated[] = "\x01unterminated";
// Set only for the length of an enumeration call; while it is null, FoundPath records paths but no
// names.
std::vector<std::string>* g_found = nullptr;
// Grows with each enumeration and is never cleared here.
std::vector<std::string> g_paths;
void FoundPath(const char* path, const char* name) {
  // strnlen below the field size means a NUL lies within the field; a path without one in
  // QZ_PATH_SIZE bytes is not kept, and the name list gets kUnterminated instead.
  const bool sound = path && name && strnlen(path, QZ_PATH_SIZE) < QZ_PATH_SIZE &&
                     strnlen(name, QZ_MODEL_NAME_SIZE) < QZ_MODEL_NAME_SIZE;
  if (sound) g_paths.push_back(path);
  if (g_found) g_found->push_back(sound ? name : kUnterminated);
}

// ---- Commands a call takes a refusal or failure of as an answer

bool isRead(const Packet& c, uint8_t index) { return c[0] == 0xE0 && c[1] == 0 && c[2] == index; }
// Each tol predicate picks out command packets a row accepts being refused or failed; its row
// names it as tolerates.
bool tolFeatureReads(const Packet& c) { return isRead(c, 0xF4) || isRead(c, 0xF7); }
bool tolListProbes(const Packet& c) { return isRead(c, 0xFB) || isRead(c, 0x80); }
bool tolBootSteps(const Packet& c) { return c[0] == 0xF0 || ((c[0] == 0xFF || c[0] == 0xE8) && c[1] == 0x55); }
bool tolD3(const Packet& c) { return c[0] == 0xD3; }
bool tolBulkProbe(const Packet& c) { return isRead(c, 0xF0) || c[0] == 0xFA; }

// ---- What every result must show, whatever the controller answered

bool terminated(const uint8_t* s, size_t cap) { return memchr(s, 0, cap) != nullptr; }
// A failed find is not checked; a found one must leave a NUL within QZ_MODEL_NAME_SIZE bytes of
// the name output.
bool validFound(const Args&, Outs o, int32_t r) { return !r || terminated(o[1], QZ_MODEL_NAME_SIZE); }
bool validEnumeration(const Args& a, Outs, int32_t r) {
  // Success must go with at least one recorded name and failure with none, and no entry may be the
  // mark; for example, a result of 1 with an empty list fails.
  return (r != 0) == !a.found.empty() && std::find(a.found.begin(), a.found.end(), kUnterminated) == a.found.end();
}
bool validVersion(const Args&, Outs o, int32_t r) {
  const auto* v = as<FWVersionInfo>(o, 0);
  // A failed call is not checked, so v is read only after this.
  if (!r) return true;
  if (!terminated(reinterpret_cast<const uint8_t*>(v->masterVersion), QZ_VERSION_TEXT_SIZE)) return false;
  // Bounds slaveCount before the loop below uses it as an index into slaveVersion.
  if (v->slaveCount < 0 || v->slaveCount > QZ_MAX_SLAVES) return false;
  for (int n = 0; n < v->slaveCount; ++n)
    if (!terminated(reinterpret_cast<const uint8_t*>(v->slaveVersion[n]), QZ_VERSION_TEXT_SIZE)) return false;
  return true;
}
bool validInfo(const Args&, Outs o, int32_t r) {
  const auto* v = as<FWInfo>(o, 0);
  // Field widths 20 and 5 are checked directly rather than taken from constants.
  return !r || (terminated(reinterpret_cast<const uint8_t*>(v->modelText), 20) &&
                terminated(reinterpret_cast<const uint8_t*>(v->releaseSuffix), 5));
}
// 40 matches the OUTS(40) of the panel-size and cover-lens rows that use this check.
bool validText(const Args&, Outs o, int32_t r) { return !r || terminated(o[0], 40); }
// Counts a caller sizes its arrays by: within what the dimensions (bytes) allow.
bool validBufferSize(const Args&, Outs o, int32_t r) {
  const auto* b = as<RawCountBuffer>(o, 0);
  // Each bound is the most a single-byte dimension allows: 255 * 255 = 65025 values for mutual and
  // sector counts, 255 for total drive.
  return !r || (b->mutualValueCount >= 0 && b->mutualValueCount <= 255 * 255 && b->sectorValueCount >= 0 &&
                b->sectorValueCount <= 255 * 255 && b->totalDriveValueCount >= 0 && b->totalDriveValueCount <= 255);
}
bool validFlag(const Args&, Outs o, int32_t r) {
  int32_t v;
  memcpy(&v, o[0], sizeof v);
  // The result must be 1 whatever happened, and the stored flag 0 or 1, matching the IsFreqHop
  // row's failure and failedOutputZero settings.
  return r == 1 && (v == 0 || v == 1);
}
bool alwaysZero(const Args&, Outs, int32_t r) { return r == 0; }
bool alwaysOne(const Args&, Outs, int32_t r) { return r == 1; }

// ---- How many exchanges a call makes at worst

size_t imageExchanges(const Args& a) { return 12 + a.image.size() + 16; }
// Status polls are bounded, then one exchange per value pair (or one transfer).
size_t frameExchanges(const Args& a) {
  // 8 plus 101 fixed exchanges, then one per sensor for each driver, each sector and one more: 10
  // sensors, 20 drivers and 2 sectors give 109 + 10 * 23 = 339.
  return 8 + 101 + size_t(a.pins.sensorCount) * (size_t(a.pins.driverCount) + size_t(a.pins.sectorCount) + 1);
}
// At worst one block per value, then the closing exchange.
size_t rawCountExchanges(const Args& a) { return 2 + size_t(uint16_t(a.value(0, 100)) % 4096); }

#define OUTS(...) [](const Args&) { return std::vector<size_t>{__VA_ARGS__}; }
#define EXCH(n) [](const Args&) -> size_t { return n; }
// Casting h, a and o to void lets a body use only some of them without unused-parameter warnings.
#define CALL(...) [](DeviceHandle h, Args& a, Outs o) -> int32_t { (void)h; (void)a; (void)o; __VA_ARGS__ }
// The row's k-th number, or its usual value.
#define V(k, usual) a.value(k, usual)
// Keeps only the low byte: a row value of 0x1E0 becomes 0xE0.
#define B(k, usual) uint8_t(a.value(k, usual))

// Every bit of untouched set, the default basic gives rows that leave untouched at 0.
constexpr uint32_t kAll = ~0u;

std::vector<Export> makeTable() {
  std::vector<Export> t;
  auto basic = [&](Export e) {
    e.advanced = false;
    // A row that sets untouched itself keeps its own value.
    if (e.untouched == 0) e.untouched = kAll;  // the device library writes only on success
    t.push_back(std::move(e));
  };
  // Leaves untouched at whatever the row gave, zero by default, unlike basic.
  auto partial = [&](Export e) {  // values stored before a failing step stay
    e.advanced = false;
    t.push_back(std::move(e));
  };
  // Marks the row advanced and, like partial, keeps untouched as the row gave it.
  auto adv = [&](Export e) {
    e.advanced = true;
    t.push_back(std::move(e));
  };

  // ---- device table
  basic({.name = "OpenDevice", .needs = Needs::Closed, .sizes = OUTS(sizeof(DeviceHandle)),
         .call = CALL(return OpenDevice(a.path.c_str(), as<DeviceHandle>(o, 0));), .cleanup = closeFound,
         .volatileOuts = 1, .goneFails = true, .exchanges = EXCH(0)});
  // failure = 1, as on the GetQZDriverVersion and IsFreqHop rows, records 1 as the value this call
  // returns when it fails.
  basic({.name = "CloseDevice", .sizes = OUTS(), .call = CALL(return CloseDevice(h);), .failure = 1,
         .exchanges = EXCH(0)});
  basic({.name = "GetDeviceType", .sizes = OUTS(4), .call = CALL(return GetDeviceType(h, as<int32_t>(o, 0));),
         .exchanges = EXCH(0)});
  basic({.name = "IsQZ2K", .sizes = OUTS(4), .call = CALL(return IsQZ2K(h, as<int32_t>(o, 0));),
         .exchanges = EXCH(0)});
  // ---- finders
  basic({.name = "FindHidDevice", .needs = Needs::Finds, .sizes = OUTS(sizeof(DeviceHandle), QZ_MODEL_NAME_SIZE),
         .call = CALL(return FindHidDevice(as<DeviceHandle>(o, 0), as<char>(o, 1));), .cleanup = closeFound,
         .volatileOuts = 1, .core = true, .exchanges = EXCH(64 * 2), .valid = validFound});
  // g_found is pointed at this row's list only around the call, so FoundPath callbacks fill
  // a.found, and is reset before returning.
  basic({.name = "EnumerateHidDevices", .needs = Needs::Finds, .sizes = OUTS(),
         .call = CALL(g_found = &a.found; int32_t r = EnumerateHidDevices(FoundPath); g_found = nullptr; return r;),
         .valid = validEnumeration});
  // The five command bytes come from the row's numbers, or the defaults shown when the row gives
  // none.
  basic({.name = "SendCmd", .sizes = OUTS(5),
         .call = CALL(const uint8_t cmd[5] = {B(0, 0xE0), B(1, 0), B(2, 0x3A), B(3, 0), B(4, 0)};
                      return SendCmd(h, cmd, o[0]);),
         .refusalByte0 = true, .core = true, .exchanges = EXCH(1)});
  // The report's bytes in a block of exactly their count.
  basic({.name = "SetOutputReport", .sizes = OUTS(),
         .call = CALL(std::vector<uint8_t> b(uint8_t(V(0, 4)));
                      for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(1 + i);
                      return SetOutputReport(h, int32_t(b.size()), b.data());),
         .goneFails = true, .exchanges = EXCH(0)});
  basic({.name = "FindQZDevice", .needs = Needs::Finds, .sizes = OUTS(sizeof(DeviceHandle), QZ_MODEL_NAME_SIZE),
         .call = CALL(return FindQZDevice(as<DeviceHandle>(o, 0), as<char>(o, 1));), .cleanup = closeFound,
         .volatileOuts = 1, .core = true, .exchanges = EXCH(64 * 2), .valid = validFound});
  basic({.name = "EnumerateQZDevices", .needs = Needs::Finds, .sizes = OUTS(),
         .call = CALL(g_found = &a.found; int32_t r = EnumerateQZDevices(FoundPath); g_found = nullptr; return r;),
         .exchanges = EXCH(128), .valid = validEnumeration});
  // The three queries fail on a device that is gone; the call still reports 1.
  basic({.name = "GetQZDriverVersion", .sizes = OUTS(12), .call = CALL(return GetQZDriverVersion(h, as<int32_t>(o, 0));),
         .failure = 1, .goneFails = true, .exchanges = EXCH(0)});
  basic({.name = "FindRSDevice", .needs = Needs::Finds, .sizes = OUTS(sizeof(DeviceHandle), QZ_MODEL_NAME_SIZE),
         .call = CALL(return FindRSDevice(a.serialPort, 38400, as<DeviceHandle>(o, 0), as<char>(o, 1));),
         .cleanup = closeFound, .volatileOuts = 1, .core = true, .exchanges = EXCH(64 * 2), .valid = validFound});
  // No Needs::Finds: the call runs with an open device, and prepSelect first confirms its type can
  // be read.
  basic({.name = "FindPreDevice", .sizes = OUTS(sizeof(DeviceHandle), QZ_MODEL_NAME_SIZE), .prepare = prepSelect,
         .call = CALL(return FindPreDevice(as<DeviceHandle>(o, 0), as<char>(o, 1));), .cleanup = closeFound,
         .volatileOuts = 1, .exchanges = EXCH(64 * 2), .valid = validFound});
  // ---- catalogue: one exchange each unless the row says otherwise
  auto one = [&](Export e) {
    // Only rows that leave exchanges unset get one exchange; rows giving EXCH(2) or EXCH(3) keep
    // theirs.
    if (!e.exchanges) e.exchanges = EXCH(1);
    basic(std::move(e));
  };
  one({.name = "SendE0", .sizes = OUTS(4), .call = CALL(return SendE0(h, V(0, 0), V(1, 0x3A), o[0]);), .core = true});
  one({.name = "SendE1", .sizes = OUTS(), .call = CALL(return SendE1(h, V(0, 0), V(1, 0x20), V(2, 0x11));),
       .core = true});
  one({.name = "SendE2", .sizes = OUTS(), .call = CALL(return SendE2(h);)});
  one({.name = "SendE3", .sizes = OUTS(4), .call = CALL(return SendE3(h, V(0, 1), V(1, 0), V(2, 2), o[0]);)});
  one({.name = "SendE5", .sizes = OUTS(4), .call = CALL(return SendE5(h, V(0, 1), o[0]);)});
  one({.name = "SendE6", .sizes = OUTS(3), .call = CALL(return SendE6(h, V(0, 1), V(1, 0), o[0]);)});
  one({.name = "SendE7", .sizes = OUTS(4), .call = CALL(return SendE7(h, as<int32_t>(o, 0));)});
  one({.name = "SendE8", .sizes = OUTS(4), .call = CALL(const uint8_t A[2] = {B(0, 1), B(1, 1)}, C[2] = {B(2, 2), B(3, 3)};
                                                         return SendE8(h, A, C, as<uint16_t>(o, 0));)});
  one({.name = "SendEA", .sizes = OUTS(), .call = CALL(return SendEA(h, V(0, 0));), .core = true, .exchanges = EXCH(2)});
  one({.name = "SendEB", .sizes = OUTS(1, 1, 1, 1), .call = CALL(return SendEB(h, o[0], o[1], o[2], o[3]);)});
  one({.name = "SendEC", .sizes = OUTS(), .call = CALL(return SendEC(h, V(0, 0), V(1, 0));)});
  one({.name = "SendED", .sizes = OUTS(1, 1, 2), .call = CALL(return SendED(h, o[0], o[1], as<uint16_t>(o, 2));)});
  one({.name = "SendEE", .sizes = OUTS(2, 1, 1), .call = CALL(return SendEE(h, as<uint16_t>(o, 0), o[1], o[2]);)});
  one({.name = "SendEF", .sizes = OUTS(1, 1, 1, 1), .call = CALL(return SendEF(h, o[0], o[1], o[2], o[3]);)});
  one({.name = "NewSlvEB", .sizes = OUTS(1, 1, 1, 1), .call = CALL(return NewSlvEB(h, V(0, 0), o[0], o[1], o[2], o[3]);)});
  one({.name = "NewSlvED", .sizes = OUTS(1, 1, 2),
       .call = CALL(return NewSlvED(h, V(0, 0), o[0], o[1], as<uint16_t>(o, 2));)});
  one({.name = "NewSlvEE", .sizes = OUTS(2, 1, 1),
       .call = CALL(return NewSlvEE(h, V(0, 0), as<uint16_t>(o, 0), o[1], o[2]);)});
  one({.name = "SendF0", .sizes = OUTS(), .call = CALL(return SendF0(h, V(0, 1));)});
  one({.name = "SendF1", .sizes = OUTS(), .call = CALL(return SendF1(h, V(0, 1));)});
  one({.name = "SendF3", .sizes = OUTS(), .call = CALL(return SendF3(h, V(0, 0), V(1, 0));)});
  one({.name = "SendF4", .sizes = OUTS(), .call = CALL(return SendF4(h, V(0, 0), V(1, 0));)});
  one({.name = "SendF5", .sizes = OUTS(4), .call = CALL(return SendF5(h, V(0, 0x0F), o[0]);)});
  one({.name = "SendF6", .sizes = OUTS(), .call = CALL(return SendF6(h, V(0, 0));)});
  one({.name = "SendF7", .sizes = OUTS(), .call = CALL(return SendF7(h, V(0, 0));)});
  one({.name = "SendF8", .sizes = OUTS(), .call = CALL(return SendF8(h, V(0, 0));)});
  one({.name = "SendF9", .sizes = OUTS(1, 1, 1), .call = CALL(return SendF9(h, V(0, 0), V(1, 0), V(2, 0), o[0], o[1], o[2]);)});
  one({.name = "SendFA", .sizes = OUTS(1), .call = CALL(return SendFA(h, V(0, 0), V(1, 0), o[0]);)});
  one({.name = "ChkFACmd", .sizes = OUTS(), .call = CALL(return ChkFACmd(h);), .core = true, .exchanges = EXCH(3)});
  one({.name = "SendFB", .sizes = OUTS(1), .call = CALL(return SendFB(h, o[0]);)});
  one({.name = "SendFC", .sizes = OUTS(), .call = CALL(const uint8_t d[4] = {B(0, 9), B(1, 8), B(2, 7), B(3, 6)};
                                                        return SendFC(h, d);)});
  one({.name = "SendFD", .sizes = OUTS(), .call = CALL(return SendFD(h, V(0, 0));)});
  one({.name = "SendFE", .sizes = OUTS(), .call = CALL(return SendFE(h);), .exchanges = EXCH(2)});
  one({.name = "SendFF", .sizes = OUTS(), .call = CALL(return SendFF(h);), .tolerates = tolBootSteps, .core = true,
       .exchanges = EXCH(3)});
  one({.name = "SendD0", .sizes = OUTS(), .call = CALL(return SendD0(h, V(0, 258), V(1, 772));)});
  one({.name = "SendD1", .sizes = OUTS(2, 1), .call = CALL(return SendD1(h, V(0, 300), as<uint16_t>(o, 0), o[1]);),
       .core = true});
  one({.name = "SendD2", .sizes = OUTS(4), .call = CALL(return SendD2(h, as<int32_t>(o, 0));)});
  one({.name = "SendD3", .sizes = OUTS(2), .call = CALL(return SendD3(h, as<uint16_t>(o, 0));)});
  // fixedMs = 255 pairs with two exchanges here, where most rows in this group give neither.
  one({.name = "SendD4", .sizes = OUTS(), .call = CALL(return SendD4(h);), .fixedMs = 255, .exchanges = EXCH(2)});
  one({.name = "SendD5", .sizes = OUTS(1), .call = CALL(return SendD5(h, V(0, 0), o[0]);)});
  one({.name = "SendD6", .sizes = OUTS(1), .call = CALL(return SendD6(h, V(0, 0), V(1, 0), o[0]);)});
  one({.name = "SendD7", .sizes = OUTS(), .call = CALL(return SendD7(h, V(0, 0));)});
  one({.name = "SendD8", .sizes = OUTS(), .call = CALL(return SendD8(h);)});
  // ---- bulk transfer: values stored before a failing block stay
  partial({.name = "ReceiveRawCount",
           .sizes = [](const Args& a) { return std::vector<size_t>{2 * (size_t(uint16_t(a.value(0, 100))) % 4096)}; },
           .call = CALL(const int32_t count = int32_t(uint16_t(V(0, 100)) % 4096);
                        return ReceiveRawCount(h, count, as<uint16_t>(o, 0));),
           .core = true, .exchanges = rawCountExchanges});
  // Registered through basic, so on failure its outputs count as untouched, unlike the bulk row
  // above.
  basic({.name = "GetBufferSize", .sizes = OUTS(4, 2),
         .call = CALL(return GetBufferSize(h, V(0, 0), as<int32_t>(o, 0), as<uint16_t>(o, 1));), .tolerates = tolD3,
         .exchanges = EXCH(2)});

  // ---- controller functions: outputs may be partly written by a failing call, unless
  // the row says otherwise
  constexpr size_t kSlaveText = offsetof(FWVersionInfo, slaveVersion) + QZ_VERSION_TEXT_SIZE;
  // Both offsets skip the first slave's entry, the version text and a 4-byte flag; the kept ranges
  // then cover entries two to four, three of each.
  constexpr size_t kSlaveFlag = offsetof(FWVersionInfo, slaveShortForm) + 4;
  adv({.name = "GetFWVersion", .sizes = OUTS(sizeof(FWVersionInfo)),
       .call = CALL(return GetFWVersion(h, as<FWVersionInfo>(o, 0));), .fixedMs = 50,
       // one slave: the entries of slaves 2 to 4 are never written
       .kept = {{0, kSlaveText, 3 * QZ_VERSION_TEXT_SIZE, true}, {0, kSlaveFlag, 3 * 4, true}}, .exchanges = EXCH(32),
       .valid = validVersion});
  adv({.name = "GetFWInfo", .sizes = OUTS(sizeof(FWInfo)), .call = CALL(return GetFWInfo(h, as<FWInfo>(o, 0));),
       .exchanges = EXCH(8), .valid = validInfo});
  adv({.name = "GetParameterVersion", .sizes = OUTS(1), .call = CALL(return GetParameterVersion(h, o[0]);),
       .untouched = 1, .exchanges = EXCH(1)});
  adv({.name = "GetFirmwareFlag", .sizes = OUTS(1),
       .call = CALL(return GetFirmwareFlag(h, uint32_t(uint16_t(V(0, 0xF003))), o[0]);), .untouched = 1,
       .exchanges = EXCH(1)});
  adv({.name = "GetParaListInfo", .sizes = OUTS(sizeof(ParaListInfo)),
       .call = CALL(return GetParaListInfo(h, as<ParaListInfo>(o, 0));), .tolerates = tolListProbes});
  // Reads into a buffer exactly the image size; imageExchanges gives 12 + 256 + 16 = 284 for a
  // 256-byte image.
  adv({.name = "GetParaList", .sizes = [](const Args& a) { return std::vector<size_t>{a.image.size()}; },
       .prepare = prepLists, .call = CALL(return GetParaList(h, &a.lists, o[0]);), .fixedMs = 100,
       .exchanges = imageExchanges});
  // Writes back the boot list prepBootImage just read, keeping the exchange count small.
  adv({.name = "SetParaList", .sizes = OUTS(), .prepare = prepBootImage,
       .call = CALL(return SetParaList(h, &a.lists, a.image.data());), .fixedMs = 50, .exchanges = imageExchanges});
  adv({.name = "FlushParameter", .sizes = OUTS(), .call = CALL(return FlushParameter(h, V(0, 1));),
       .exchanges = EXCH(2)});
  adv({.name = "ReloadDefaultParameter", .sizes = OUTS(), .call = CALL(return ReloadDefaultParameter(h, V(0, 1));)});
  adv({.name = "GetParaUISetting", .sizes = OUTS(sizeof(ParaUISetting)),
       .call = CALL(return GetParaUISetting(h, as<ParaUISetting>(o, 0));), .tolerates = tolFeatureReads,
       .exchanges = EXCH(26)});
  // The settings, then the image with them, always reported as done.
  adv({.name = "UpdateParaUISetting",
       .sizes = [](const Args& a) { return std::vector<size_t>{sizeof(ParaUISetting), a.image.size()}; },
       .prepare = prepUi, .init = initUi,
       .call = CALL(return UpdateParaUISetting(h, as<ParaUISetting>(o, 0), &a.lists, o[1]);),
       .exchanges = [](const Args& a) { return 64 + imageExchanges(a); }, .valid = alwaysOne});
  // For the UpdateParaUISetting row above, the exchange bound adds 64 to the image's, and
  // alwaysOne accepts any outcome reported as 1.
  adv({.name = "GetPinNumber", .sizes = OUTS(sizeof(PinNumberInfo)),
       .call = CALL(return GetPinNumber(h, as<PinNumberInfo>(o, 0));)});
  // kept covers the three array pointers, which this call never writes.
  adv({.name = "GetRawCountBufferSize", .sizes = OUTS(sizeof(RawCountBuffer)),
       .call = CALL(return GetRawCountBufferSize(h, as<RawCountBuffer>(o, 0));), .tolerates = tolBulkProbe,
       // the caller's array references
       .kept = {{0, offsetof(RawCountBuffer, mutualValues), 3 * sizeof(uint16_t*)}}, .exchanges = EXCH(8),
       .valid = validBufferSize});
  // fixedMs = 100 * 50 + 500 gives 5500 ms, the longest fixed wait in the table.
  adv({.name = "GetRawCount", .sizes = frameSizes, .prepare = prepFrame,
       .call = CALL(RawCountBuffer b = frameRecord(a, o); return GetRawCount(h, &a.pins, &b);),
       .fixedMs = 100 * 50 + 500, .exchanges = frameExchanges});
  adv({.name = "GetBaseLine", .sizes = frameSizes, .prepare = prepFrame,
       .call = CALL(RawCountBuffer b = frameRecord(a, o); return GetBaseLine(h, &a.pins, &b);), .fixedMs = 150,
       .exchanges = frameExchanges});
  adv({.name = "GetModeDiff", .sizes = frameSizes, .prepare = prepFrame,
       .call = CALL(RawCountBuffer b = frameRecord(a, o); return GetModeDiff(h, &a.pins, &b, V(0, 1));),
       .fixedMs = 50, .exchanges = frameExchanges});
  adv({.name = "GetScanCount", .sizes = OUTS(4, 4),
       .call = CALL(return GetScanCount(h, as<uint32_t>(o, 0), as<uint32_t>(o, 1));), .exchanges = EXCH(2)});
  adv({.name = "GetPanelInfo", .sizes = OUTS(sizeof(PanelInfo)), .call = CALL(return GetPanelInfo(h, as<PanelInfo>(o, 0));)});
  // untouched = 1 sets only the lowest bit, where basic rows get kAll.
  adv({.name = "GetPanelSizeInfo", .sizes = OUTS(40), .call = CALL(return GetPanelSizeInfo(h, V(0, 0), as<char>(o, 0));),
       .untouched = 1, .valid = validText});
  adv({.name = "GetCoverLensInfo", .sizes = OUTS(40), .call = CALL(return GetCoverLensInfo(h, V(0, 0), as<char>(o, 0));),
       .untouched = 1, .valid = validText});
  adv({.name = "GetStateFlag", .sizes = OUTS(4), .call = CALL(return GetStateFlag(h, o[0]);), .exchanges = EXCH(2)});
  adv({.name = "GetFeatureFlag", .sizes = OUTS(4), .call = CALL(return GetFeatureFlag(h, o[0]);), .untouched = 1,
       .exchanges = EXCH(1)});
  adv({.name = "GetParameterFlag", .sizes = OUTS(5), .call = CALL(return GetParameterFlag(h, o[0]);),
       .exchanges = EXCH(5)});
  adv({.name = "GetThreshold", .sizes = OUTS(12), .call = CALL(return GetThreshold(h, as<uint32_t>(o, 0));)});
  adv({.name = "EnableDataReport", .sizes = OUTS(), .call = CALL(return EnableDataReport(h, V(0, 1));),
       .exchanges = EXCH(1)});
  adv({.name = "EnablePCAPScan", .sizes = OUTS(), .call = CALL(return EnablePCAPScan(h, V(0, 1));),
       .exchanges = EXCH(1)});
  // Reports failure whatever happens.
  adv({.name = "EnableDiagMode", .sizes = OUTS(), .call = CALL(return EnableDiagMode(h, V(0, 1));),
       .exchanges = EXCH(1), .valid = alwaysZero});
  adv({.name = "SetDiagScanSkip", .sizes = OUTS(), .call = CALL(return SetDiagScanSkip(h, uint32_t(V(0, 3)));)});
  adv({.name = "EnterBootMode", .sizes = OUTS(), .call = CALL(return EnterBootMode(h);), .tolerates = tolBootSteps});
  adv({.name = "EnterSlaveBootMode", .sizes = OUTS(), .call = CALL(return EnterSlaveBootMode(h, V(0, 0));),
       .tolerates = tolBootSteps, .exchanges = EXCH(4)});
  adv({.name = "SetFreqHopMode", .sizes = OUTS(), .call = CALL(return SetFreqHopMode(h, V(0, 0x11));),
       .exchanges = EXCH(1)});
  // A failed read shows as "off" with success.
  adv({.name = "IsFreqHop", .sizes = OUTS(4), .call = CALL(return IsFreqHop(h, as<int32_t>(o, 0));), .failure = 1,
       .failedOutputZero = true, .exchanges = EXCH(1), .valid = validFlag});
  // Reset takes two exchanges at worst.
  adv({.name = "ResetMPU", .sizes = OUTS(), .call = CALL(return ResetMPU(h);), .exchanges = EXCH(2)});
  adv({.name = "QZEcho", .sizes = OUTS(), .call = CALL(const uint8_t d[4] = {B(0, 1), B(1, 2), B(2, 3), B(3, 4)};
                                                        return QZEcho(h, d);),
       .exchanges = EXCH(1)});
  adv({.name = "QZLiveTest", .sizes = OUTS(1), .call = CALL(return QZLiveTest(h, o[0]);), .untouched = 1,
       .exchanges = EXCH(1)});
  return t;
}

}  // namespace

// The enumerations' devices stay open in their slots; the runner closes them by path.
std::vector<std::string>& enumeratedPaths() { return g_paths; }

// Built once, on the first call; later calls return the same table.
const std::vector<Export>& exports() {
  static const std::vector<Export> table = makeTable();
  return table;
}

}  // namespace qzfault
