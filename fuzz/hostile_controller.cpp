// A hostile controller: the input picks the transport, the exports called and every answer
// the "controller" gives (each report, completion, frame, block, byte count and failure).
// The device access and controller functions libraries are compiled in with a fake of the
// platform layers they sit on (HID reports, device-object requests, serial lines, sleeping)
// that answers from the input, so every exchange is a function call and time is virtual.
//
// The calls are the rows of the exports table the fault tests run (tests/faults/exports.cpp):
// an export added there is fuzzed here too. Checked on every call, besides what ASan and
// UBSan see:
//  - every output is a heap block of exactly its size;
//  - a call whose result shows failure leaves alone the outputs its row says it leaves
//    alone (the refusal byte of SendCmd being the exception);
//  - bytes the row says are never written stay, and the row's own check of result and
//    outputs holds (texts terminated within their fields, flags 0 or 1);
//  - the requests sent stay within five attempts per exchange the row allows, and the time
//    slept within what the retry rules allow.
// The first input byte picks the transport and family; then each call takes one byte for
// the row and as many as it needs for its numbers and the caller's choices, interleaved
// with the answers.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bindings.h"
#include "common/clock.h"
#include "driver/driver_client.h"
#include "hid/hid_layer.h"
#include "ops/operations.h"
#include "qz/advanced.h"
#include "qz/basic.h"
#include "serial/serial_port.h"
#include "exports.h"
#include "state.h"

namespace {

const char* g_row = "";  // the export being called, for the report

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "hostile_controller: %s: %s\n", g_row, what);
  abort();
}
#define CHECK(c) \
  do {           \
    if (!(c)) fail(#c); \
  } while (0)

// ---- The input -----------------------------------------------------------------------

struct Feed {
  const uint8_t* data = nullptr;
  size_t size = 0, pos = 0;
  bool empty() const { return pos >= size; }
  uint8_t byte() { return empty() ? 0 : data[pos++]; }
  // An answer's control byte; once the input is used up every operation fails, so every
  // loop of the libraries ends.
  bool control(uint8_t* c) {
    if (empty()) return false;
    *c = data[pos++];
    return true;
  }
  void fill(uint8_t* out, size_t n) {
    if (n == 0) return;  // an empty image has no buffer at all
    size_t k = n < size - pos ? n : size - pos;
    if (empty()) k = 0;
    memcpy(out, data + pos, k);
    memset(out + k, 0, n - k);
    pos += k;
  }
};

Feed g_feed;
int64_t g_clockMs = 0;      // virtual time: sleeping only advances it
uint64_t g_requests = 0;    // sends of commands over every transport
uint8_t g_lastCommand[5];   // the last command a device took

enum Answer : uint8_t { kEcho, kRefuse, kOther, kFail, kRaw, kShort };
Answer answerOf(uint8_t c) {
  switch (c & 7) {
    case 1: return kRefuse;
    case 2: return kOther;
    case 3: return kFail;
    case 4: return kRaw;
    case 5: return kShort;
    default: return kEcho;
  }
}

// A five-byte reply as the controller sends it: the echoed opcode (or a refusal, another
// opcode, raw bytes) and four bytes from the input.
void replyPacket(Answer a, uint8_t* out) {
  g_feed.fill(out, 5);
  if (a == kEcho || a == kShort) out[0] = g_lastCommand[0];
  if (a == kRefuse) out[0] = 0xAA;
}

// ---- Fake devices: which ones exist, chosen by the first input byte -------------------

struct Setup {
  int transport = 0;      // 0 HID, 1 device object, 2 serial line
  int product = 0;        // index into kProducts
  int objectIndex = 0;    // device-object name pattern 0..3
  int objectInstance = 0;
  bool twoHid = false;
};
Setup g_setup;

constexpr const char* kProducts[] = {"7480", "7413", "2150", "7416", "1234", "74a0", "2000", "9999"};
constexpr const char* kObjectNames[4] = {"QZUKRXM_API%d", "QZU2K_API%d", "QZSKRXM_API%d", "QZS2K_API%d"};

std::vector<int> g_fds;  // descriptors the fakes handed out (the libraries close them)

int newFd() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd >= 0) g_fds.push_back(fd);
  return fd;
}

}  // namespace

// ---- Virtual time -----------------------------------------------------------------------

namespace qz {
void sleepMs(int ms) {
  if (ms > 0) g_clockMs += ms;
}
int64_t monotonicMs() { return g_clockMs; }
}  // namespace qz

// ---- HID layer ------------------------------------------------------------------------

namespace qz::hid {
namespace {
constexpr intptr_t kBase = 0x48440000;
intptr_t g_open[8];
intptr_t g_next = kBase;
bool known(intptr_t h) {
  if (h == kNoHandle) return false;
  for (intptr_t o : g_open)
    if (o == h) return true;
  return false;
}
}  // namespace

bool enumerate(void* ctx, bool (*visit)(void*, const char*)) {
  if (g_setup.transport != 0) return true;  // an empty list
  char path[kPathSize];
  for (int i = 0; i < (g_setup.twoHid ? 2 : 1); ++i) {
    snprintf(path, sizeof path, "\\\\?\\hid#vid_7a3d&pid_%s#fz%d", kProducts[(g_setup.product + i) % 8], i);
    if (!visit(ctx, path)) break;
  }
  return true;
}

intptr_t open(const char* path) {
  if (!path || strnlen(path, kPathSize) >= kPathSize) return kNoHandle;
  uint8_t c;
  if (!g_feed.control(&c) || answerOf(c) == kFail) return kNoHandle;
  for (auto& o : g_open) {
    if (o != kNoHandle) continue;
    o = g_next++;
    return o;
  }
  return kNoHandle;
}

int lastOpenError() { return 0; }

bool close(intptr_t h) {
  for (auto& o : g_open)
    if (o == h && h != kNoHandle) {
      o = kNoHandle;
      return true;
    }
  return false;
}

bool isOpen(intptr_t h) { return known(h); }

bool sendFeature(intptr_t h, const uint8_t* data, size_t len) {
  CHECK(len == 6);
  ++g_requests;
  if (!known(h)) return false;
  uint8_t c;
  if (!g_feed.control(&c) || answerOf(c) == kFail) return false;
  memcpy(g_lastCommand, data + 1, 5);
  return true;
}

bool getFeature(intptr_t h, uint8_t* data, size_t len) {
  CHECK(len > 0 && len <= kMaxReport);
  if (!known(h)) return false;
  uint8_t c;
  if (!g_feed.control(&c)) return false;
  const Answer a = answerOf(c);
  if (a == kFail) {
    g_feed.fill(data + 1, (len - 1) < 5 ? len - 1 : 5);  // a failed read may leave bytes
    return false;
  }
  if (len == 6) {
    replyPacket(a, data + 1);
  } else {
    g_feed.fill(data + 1, len - 1);  // a block
  }
  return true;
}

bool writeOutput(intptr_t h, const uint8_t* data, size_t len) {
  CHECK(data && len > 0 && len <= kMaxReport);
  if (!known(h)) return false;
  uint8_t c;
  return g_feed.control(&c) && answerOf(c) != kFail;
}

int readInput(intptr_t, uint8_t*, size_t, int) { return -1; }
bool parsePath(const char*, uint16_t*, uint16_t*) { return false; }

void resetFake() {
  for (auto& o : g_open) o = kNoHandle;
}

}  // namespace qz::hid

// ---- Device objects ---------------------------------------------------------------------

namespace qz::driver {

int connectObject(const char* path) {
  if (g_setup.transport != 1) return -1;
  char name[32];
  snprintf(name, sizeof name, kObjectNames[g_setup.objectIndex], g_setup.objectInstance);
  const char* slash = strrchr(path, '/');
  if (!slash || strcmp(slash + 1, name) != 0) return -1;
  return newFd();
}

bool call(int fd, uint32_t code, const void* input, size_t inputLen, void* out, size_t cap, size_t* returned) {
  CHECK(fd >= 0 && cap <= kMaxOutput && (cap == 0 || out));
  uint8_t c;
  const bool send = code == kSendOld || code == kSendNew;
  if (send) {
    CHECK(inputLen == 5 && input);
    ++g_requests;
  }
  if (!g_feed.control(&c)) return false;
  const Answer a = answerOf(c);
  if (a == kFail) return false;
  auto* o = static_cast<uint8_t*>(out);
  size_t n = 0;
  if (send) memcpy(g_lastCommand, input, 5);
  if (code == kVersionMajor || code == kVersionMinor || code == kVersionThird) {
    n = a == kShort ? cap / 2 : cap;
    g_feed.fill(o, n);
  } else if (cap == 5) {
    replyPacket(a, o);
    n = a == kShort ? g_feed.byte() % 6 : 5;
  } else if (cap > 0) {
    n = a == kShort ? (size_t(g_feed.byte()) << 8 | g_feed.byte()) % (cap + 1) : cap;
    g_feed.fill(o, n);
  }
  if (returned) *returned = n;
  return true;
}

}  // namespace qz::driver

// ---- Serial lines -----------------------------------------------------------------------

namespace qz::serial {
namespace {
uint8_t g_line[16];
size_t g_lineN = 0;
uint8_t g_written[6];
size_t g_writtenN = 0;

uint8_t sum(const uint8_t* f) {
  unsigned s = 0;
  for (int i = 0; i < 5; ++i) s += f[i];
  return uint8_t(~s);
}
}  // namespace

bool portPath(int port, char* out, size_t cap) {
  if (port <= 0) return false;
  int n = snprintf(out, cap, "/dev/fzcom%d", port);
  return n > 0 && size_t(n) < cap;
}

int open(const char*) {
  if (g_setup.transport != 2) return -1;
  uint8_t c;
  if (!g_feed.control(&c) || answerOf(c) == kFail) return -1;
  return newFd();
}

void close(int fd) {
  if (fd >= 0) ::close(fd);
}

bool configure(int, int) {
  uint8_t c;
  return g_feed.control(&c) && answerOf(c) != kFail;
}

bool purge(int) {
  g_lineN = 0;
  g_writtenN = 0;
  return true;
}

long write(int fd, const uint8_t* data, size_t n, int) {
  CHECK(fd >= 0 && n > 0 && n <= 6);
  uint8_t c;
  if (!g_feed.control(&c)) return -1;
  long w;
  switch (answerOf(c)) {
    case kFail: return -1;
    case kRaw: return 0;
    case kShort: w = long(1 + (c >> 3) % n); break;
    default: w = long(n);
  }
  for (long i = 0; i < w && g_writtenN < 6; ++i) g_written[g_writtenN++] = data[i];
  if (g_writtenN == 6) {
    ++g_requests;
    memcpy(g_lastCommand, g_written, 5);
    g_writtenN = 0;
  }
  return w;
}

long read(int fd, uint8_t* data, size_t n, int) {
  CHECK(fd >= 0 && n > 0 && n <= 6);
  uint8_t c;
  if (!g_feed.control(&c)) return -1;
  const Answer a = answerOf(c);
  if (a == kFail) return (c & 8) ? -1 : 0;
  if (g_lineN == 0) {
    uint8_t f[6];
    replyPacket(a, f);
    f[5] = (c & 0x10) ? g_feed.byte() : sum(f);  // sometimes a broken checksum
    memcpy(g_line, f, 6);
    g_lineN = 6;
  }
  size_t k = a == kShort ? 1 + (c >> 5) % 3 : g_lineN;
  if (k > n) k = n;
  if (k > g_lineN) k = g_lineN;
  memcpy(data, g_line, k);
  memmove(g_line, g_line + k, g_lineN - k);
  g_lineN -= k;
  return long(k);
}

}  // namespace qz::serial

// ---- The harness ------------------------------------------------------------------------

namespace {

using namespace qz;

// A heap block of exactly n bytes, filled with a pattern, and a copy to compare with.
struct Block {
  uint8_t* p = nullptr;
  std::vector<uint8_t> before;
  size_t n = 0;
  explicit Block(size_t size) : n(size) {
    p = static_cast<uint8_t*>(malloc(size));
    for (size_t i = 0; i < size; ++i) p[i] = uint8_t(0xA5 ^ i);
    before.assign(p, p + size);
  }
  ~Block() { free(p); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  bool same() const { return memcmp(p, before.data(), n) == 0; }
  template <typename T>
  T* as() {
    return reinterpret_cast<T*>(p);
  }
};

// The library back to its state at load: every handle closed, defaults everywhere.
void resetLibraries() {
  for (auto& s : g_table)
    if (s.handle != QZ_NO_DEVICE) CloseDevice(s.handle);
  if (g_current.handle != QZ_NO_DEVICE) CloseDevice(g_current.handle);
  // Descriptors the libraries lost track of (a device found when every slot was taken).
  // Nothing else opens files while an input runs, so an open one is still ours.
  for (size_t i = 0; i < g_fds.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < g_fds.size(); ++j) later |= g_fds[j] == g_fds[i];
    if (!later && fcntl(g_fds[i], F_GETFD) != -1) ::close(g_fds[i]);
  }
  g_fds.clear();
  qzfault::enumeratedPaths().clear();
  hid::resetFake();
  const DeviceSlot empty = {"", 38400, 1, 0, 0, QZ_NO_DEVICE, QZ_TYPE_HID};
  for (auto& s : g_table) s = empty;
  g_current = empty;
  g_settings = ExchangeSettings{0, 64, 0, 5, 1, {0, 0, 0, 0, 0}, 0};
}

void bindBasic() {
  auto& b = adv::g_basic;
  b.SendE0 = SendE0; b.SendE1 = SendE1; b.SendE2 = SendE2; b.SendE3 = SendE3; b.SendE5 = SendE5;
  b.SendE6 = SendE6; b.SendE7 = SendE7; b.SendE8 = SendE8; b.SendEA = SendEA; b.SendEB = SendEB;
  b.SendEC = SendEC; b.SendED = SendED; b.SendEE = SendEE; b.SendEF = SendEF; b.NewSlvEB = NewSlvEB;
  b.NewSlvED = NewSlvED; b.NewSlvEE = NewSlvEE; b.SendF0 = SendF0; b.SendF1 = SendF1; b.SendF3 = SendF3;
  b.SendF4 = SendF4; b.SendF5 = SendF5; b.SendF6 = SendF6; b.SendF7 = SendF7; b.SendF8 = SendF8;
  b.SendF9 = SendF9; b.ChkFACmd = ChkFACmd; b.SendFB = SendFB; b.SendFC = SendFC; b.SendFD = SendFD;
  b.SendFE = SendFE; b.SendFF = SendFF; b.SendD0 = SendD0; b.SendD1 = SendD1; b.SendD2 = SendD2;
  b.SendD3 = SendD3; b.SendD4 = SendD4; b.SendD5 = SendD5; b.SendD6 = SendD6; b.SendD7 = SendD7;
  b.SendD8 = SendD8; b.ReceiveRawCount = ReceiveRawCount; b.IsQZ2K = IsQZ2K;
}

// A number a row passes on: mostly small and sometimes negative, now and then 16 bits.
int32_t drawValue() {
  const uint8_t b = g_feed.byte();
  if ((b & 0xC0) != 0xC0) return int32_t(int8_t(b));
  return int32_t(int16_t(uint16_t(g_feed.byte()) << 8 | g_feed.byte()));
}

// What a caller may hand over besides what it read from the controller: a lists description
// of its own or with fewer lists, an image and settings of its own, the other way of
// reading a frame.
void callerChoices(qzfault::Args& a) {
  const uint8_t c = g_feed.byte();
  if (c & 1) g_feed.fill(reinterpret_cast<uint8_t*>(&a.lists), sizeof a.lists);
  if (c & 2) a.lists.sections &= g_feed.byte();
  if (c & 3) a.image.assign(qz::ops::parameterImageSize(a.lists), 0);
  if (c & 4) g_feed.fill(a.image.data(), a.image.size());
  if (c & 8) g_feed.fill(reinterpret_cast<uint8_t*>(&a.ui), sizeof a.ui);
  if (c & 16) a.frame.bulkTransfer ^= 1;
}

// One call of the export the input names, from the table the fault tests run, checked.
void callOne(DeviceHandle& h) {
  const auto& table = qzfault::exports();
  const size_t which = g_feed.byte() % (table.size() + 1);
  if (which == table.size()) {
    // A handle of a slot, or one no slot holds.
    const uint8_t k = g_feed.byte();
    h = k < 16 ? g_table[k].handle : DeviceHandle(k);
    return;
  }
  const qzfault::Export& e = table[which];
  g_row = e.name;
  qzfault::Args a;
  a.transport = qzsim::Transport(g_setup.transport);
  a.serialPort = 1 + g_feed.byte() % 4;
  a.path = g_current.devicePath;
  a.draw = drawValue;
  if (e.prepare) {
    // What the controller told beforehand is as hostile as the rest; a caller whose reads
    // failed may still go on with what it has.
    if (!e.prepare(h, a)) {
      a.pins = {};
      a.frame = {};
      a.lists = {};
      a.ui = {};
      a.image.clear();
    }
    // The frame functions trust the caller's counts; the buffer-size reader keeps them
    // within what the dimensions allow.
    CHECK(a.frame.mutualValueCount >= 0 && a.frame.mutualValueCount <= 255 * 255);
    CHECK(a.frame.sectorValueCount >= 0 && a.frame.sectorValueCount <= 255 * 255);
    CHECK(a.frame.totalDriveValueCount >= 0 && a.frame.totalDriveValueCount <= 255);
    callerChoices(a);
  }

  std::vector<std::unique_ptr<Block>> outs;
  std::vector<uint8_t*> ptr;
  for (size_t n : e.sizes(a)) {
    outs.push_back(std::make_unique<Block>(n));
    ptr.push_back(outs.back()->p);
  }
  ptr.push_back(nullptr);
  if (e.init) {
    e.init(a, ptr.data());
    for (auto& b : outs) b->before.assign(b->p, b->p + b->n);
  }

  const uint64_t sends = g_requests;
  const int64_t t = g_clockMs;
  const int32_t r = e.call(h, a, ptr.data());

  // A failure the result shows leaves alone what the row says it leaves alone.
  if (r == 0 && e.failure == 0) {
    for (size_t k = 0; k < outs.size(); ++k) {
      if (!(e.untouched & (1u << k))) continue;
      const Block& b = *outs[k];
      if (e.refusalByte0 && k == 0) {
        CHECK(memcmp(b.p + 1, b.before.data() + 1, 4) == 0 && (b.p[0] == b.before[0] || b.p[0] == 0xAA));
        continue;
      }
      CHECK(b.same());
    }
  }
  for (const qzfault::Kept& k : e.kept)
    if (!k.oneSlave)  // this controller reports as many slaves as the input says
      CHECK(memcmp(outs[size_t(k.out)]->p + k.offset, outs[size_t(k.out)]->before.data() + k.offset, k.length) == 0);
  if (e.valid) CHECK(e.valid(a, ptr.data(), r));
  // A found or opened controller is the one the next calls use.
  if ((e.volatileOuts & 1) && r != 0 && e.failure == 0) memcpy(&h, outs[0]->p, sizeof h);

  // Five attempts per exchange; each attempt sleeps at most the longest reply wait (or
  // five serial read gaps) besides the fixed settling delays.
  CHECK(g_requests - sends <= 5 * uint64_t(qzfault::maxExchanges(e, a)));
  CHECK(g_clockMs - t <= 1000 + e.fixedMs + int64_t(g_requests - sends + 5) * 1300);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bindBasic();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  resetLibraries();
  g_feed = Feed{data, size, 0};
  g_clockMs = 0;
  const uint8_t s = g_feed.byte();
  g_setup.transport = s % 3;
  g_setup.product = (s >> 2) & 7;
  g_setup.objectIndex = (s >> 2) & 3;
  g_setup.objectInstance = (s >> 4) & 3;
  g_setup.twoHid = (s & 0x80) != 0;
  DeviceHandle h = QZ_NO_DEVICE;
  char name[QZ_MODEL_NAME_SIZE];
  switch (g_setup.transport) {
    case 0: FindHidDevice(&h, name); break;
    case 1: FindQZDevice(&h, name); break;
    default: FindRSDevice(1, 38400, &h, name); break;
  }
  for (int calls = 0; calls < 24 && !g_feed.empty(); ++calls) callOne(h);
  resetLibraries();
  return 0;
}
