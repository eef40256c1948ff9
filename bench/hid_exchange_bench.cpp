// SendCmd of E0 (no wait of its own) against a simulated controller on each transport
// (virtual HID socket, vendor-driver device object, serial line on a pseudo-terminal),
// interleaved in short slices with a bare ping-pong of the same bytes on a connection of the
// benchmark's own to the same device: the ratio is the share of the bare channel's rate the
// library keeps. Allocations are counted on the calling thread over the library's slices.
// BM_SerialPurge shows the part of the serial gap that is the flush of stale input the
// exchange does before every frame, which a bare ping-pong leaves out.
//
//   QZ_NO_REAL_HID=1 build/ci/bin/bench_hid_exchange
//   QZ_BENCH_SLICES=200 ... (slice pairs of 500 exchanges each; default 60)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alloc_count.h"
#include "interleave.h"
#include "qz/basic.h"
#include "qzsim/simulator.h"

namespace {

enum class Kind { Hid, Driver, Serial };

// A connection of the benchmark's own to a device's socket, or -1.
int connectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

bool exchange(int fd, const uint8_t* request, size_t n, uint8_t* answer, size_t cap, ssize_t expect) {
  return ::send(fd, request, n, 0) == ssize_t(n) && recv(fd, answer, cap, 0) == expect;
}

// One simulated controller, the library's handle on it and the benchmark's own channel.
struct Rig {
  Kind kind;
  qzsim::Simulator sim;
  qzsim::Device* dev = nullptr;
  DeviceHandle handle = QZ_NO_DEVICE;
  int fd = -1;
  std::string error;
  uint32_t tag = 0;

  explicit Rig(Kind k) : kind(k) {
    if (kind == Kind::Hid) dev = &sim.addHid(qzsim::Controller{});
    if (kind == Kind::Driver) dev = &sim.addDriverObject(qzsim::Controller{}, "QZUKRXM_API0");
    if (kind == Kind::Serial) {
      dev = &sim.addSerial(qzsim::Controller{});
      setenv("QZ_COM1", dev->path().c_str(), 1);
    }
    dev->setRecording(false);
    sim.start();
    sim.exportEnvironment();
    setenv("QZ_NO_REAL_HID", "1", 1);
    char name[QZ_MODEL_NAME_SIZE];
    const int32_t found = kind == Kind::Hid      ? FindHidDevice(&handle, name)
                          : kind == Kind::Driver ? FindQZDevice(&handle, name)
                                                 : FindRSDevice(1, 115200, &handle, name);
    if (!found) {
      error = "the library found no simulated controller";
      return;
    }
    if (kind == Kind::Serial) {
      fd = open(dev->endpoint().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      termios tio{};
      if (fd >= 0 && tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
      }
    } else {
      fd = connectTo(dev->endpoint());
      if (fd >= 0 && getenv("QZ_BENCH_BARE_TIMEOUT")) {  // the library's bound on every wait
        timeval bound{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      }
    }
    if (fd < 0) error = "cannot open " + dev->endpoint() + ": " + strerror(errno);
  }
  ~Rig() {
    if (fd >= 0) close(fd);
    if (handle != QZ_NO_DEVICE) CloseDevice(handle);
  }

  bool library() {
    static const uint8_t cmd[5] = {0xE0, 0x00, 0xF0, 0, 0};
    uint8_t reply[5];
    return SendCmd(handle, cmd, reply) != 0;
  }

  // The same requests written by hand.
  bool bare() {
    uint8_t answer[64];
    if (kind == Kind::Hid) {
      // Send feature E0, then read feature.
      static const uint8_t send[8 + 6] = {1, 0, 0, 0, 6, 0, 0, 0, 0, 0xE0, 0x00, 0xF0, 0, 0};
      static const uint8_t read[8 + 6] = {2, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      return exchange(fd, send, sizeof send, answer, sizeof answer, 4) &&
             exchange(fd, read, sizeof read, answer, sizeof answer, 10);
    }
    if (kind == Kind::Driver) {
      // A send request and a read request of the newer generation.
      uint8_t sendReq[12 + 5] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0x00, 0xF0, 0, 0};
      uint8_t readReq[12] = {};
      putLe32(sendReq, ++tag);
      putLe32(sendReq + 4, qzsim::kSendNew);
      putLe32(readReq, ++tag);
      putLe32(readReq + 4, qzsim::kReadNew);
      putLe32(readReq + 8, 5);
      return exchange(fd, sendReq, sizeof sendReq, answer, sizeof answer, 8) &&
             exchange(fd, readReq, sizeof readReq, answer, sizeof answer, 13);
    }
    // One six-byte frame out and its six-byte reply back.
    static const uint8_t frame[6] = {0xE0, 0x00, 0xF0, 0, 0, uint8_t(~(0xE0 + 0xF0))};
    if (write(fd, frame, 6) != 6) return false;
    size_t got = 0;
    while (got < 6) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) != 1) return false;
      const ssize_t n = read(fd, answer + got, 6 - got);
      if (n <= 0) return false;
      got += size_t(n);
    }
    return true;
  }
};

void BM_SendCmdE0(benchmark::State& state) {
  Rig rig(Kind(state.range(0)));
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  uint64_t allocations = 0, libraryExchanges = 0;
  const qzbench::Unit library = [&] {
    const uint64_t before = qzbench::AllocationsOnThisThread();
    const bool ok = rig.library();
    allocations += qzbench::AllocationsOnThisThread() - before;
    ++libraryExchanges;
    return ok;
  };
  for (auto _ : state) {
    const qzbench::Comparison c = qzbench::Interleave([&] { return rig.bare(); }, library, qzbench::Slicing{});
    qzbench::Report(state, c, "exchanges");
  }
  state.counters["allocs_per_1k"] = libraryExchanges ? 1000.0 * double(allocations) / double(libraryExchanges) : 0;
}

// What the serial exchange's discarding of stale input before each frame (tcflush) costs on
// its own: the bare ping-pong against the same with the flush first.
void BM_SerialPurge(benchmark::State& state) {
  Rig rig(Kind::Serial);
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const qzbench::Unit purged = [&] { return tcflush(rig.fd, TCIOFLUSH) == 0 && rig.bare(); };
  for (auto _ : state) {
    const qzbench::Comparison c = qzbench::Interleave([&] { return rig.bare(); }, purged, qzbench::Slicing{});
    qzbench::Report(state, c, "exchanges");
  }
}

}  // namespace

BENCHMARK(BM_SendCmdE0)->Name("BM_SendCmdE0/hid")->Arg(int(Kind::Hid))->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendCmdE0)->Name("BM_SendCmdE0/driver")->Arg(int(Kind::Driver))->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendCmdE0)->Name("BM_SendCmdE0/serial")->Arg(int(Kind::Serial))->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SerialPurge)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
