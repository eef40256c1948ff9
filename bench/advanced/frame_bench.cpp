// One frame of 40 sensor x 30 driver lines with 4 sectors and total drive, read from the
// in-process simulator over virtual HID, pair by pair (SendE8) and in bulk
// (ReceiveRawCount), interleaved with the same requests sent by hand. Counters per frame:
// commands exchanged, feature requests and bulk blocks read.
//
//   build/ci/bin/bench_advanced_frames
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "interleave.h"
#include "qz/advanced.h"
#include "qzsim/simulator.h"
#include "replay.h"

namespace {

struct Setup {
  qzsim::Simulator sim;
  qzsim::Device* dev = nullptr;
  DeviceHandle handle = QZ_NO_DEVICE;
  PinNumberInfo pins{};
  RawCountBuffer buf{};
  std::vector<uint16_t> mutual, sector, total;

  Setup() {
    setenv("QZ_NO_REAL_HID", "1", 1);
    qzsim::Controller c;
    c.sensor.sensorLines = 40;
    c.sensor.driverLines = 30;
    c.sensor.sectors = 4;
    c.sensor.dataFlags = 0x10;  // no baseline selection: GetBaseLine reads the frame alone
    dev = &sim.addHid(c);
    sim.start();
    sim.exportEnvironment();
    char name[QZ_MODEL_NAME_SIZE];
    if (!FindHidDevice(&handle, name) || !GetPinNumber(handle, &pins) || !GetRawCountBufferSize(handle, &buf)) {
      handle = QZ_NO_DEVICE;
      return;
    }
    mutual.resize(size_t(buf.mutualValueCount));
    sector.resize(size_t(buf.sectorValueCount));
    total.resize(size_t(buf.totalDriveValueCount));
    buf.mutualValues = mutual.data();
    buf.sectorValues = sector.data();
    buf.totalDriveValues = total.data();
  }
  ~Setup() {
    if (handle != QZ_NO_DEVICE) CloseDevice(handle);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// One frame read by GetBaseLine against the recorded requests of one frame sent again by
// hand (the bare floor), interleaved in slices of `framesPerSlice` frames.
void readFrames(benchmark::State& state, int32_t bulk, int framesPerSlice, int slicePairs) {
  Setup& s = setup();
  if (s.handle == QZ_NO_DEVICE) {
    state.SkipWithError("simulated controller not found");
    return;
  }
  s.buf.bulkTransfer = bulk;
  // One recorded frame gives the exchange counts and the requests the floor sends again;
  // the timed frames are not recorded.
  s.dev->clearRequests();
  s.dev->setRecording(true);
  if (!GetBaseLine(s.handle, &s.pins, &s.buf)) {
    state.SkipWithError("frame read failed");
    return;
  }
  const std::vector<qzsim::Request> requests = s.dev->requests();
  size_t blocks = 0;
  for (const auto& r : requests)
    if (r.op == qzsim::kGetFeature && r.length > 6) ++blocks;
  const size_t commands = s.dev->commands().size();
  s.dev->setRecording(false);
  qzbench::HidReplay bare(s.dev->endpoint(), requests);
  if (!bare.connected()) {
    state.SkipWithError("cannot connect to the simulated controller");
    return;
  }
  qzbench::Slicing slicing;
  slicing.unitsPerSlice = framesPerSlice;
  slicing.warmupUnits = framesPerSlice;
  slicing.slicePairs = slicePairs;
  for (auto _ : state) {
    const qzbench::Comparison c =
        qzbench::Interleave([&] { return bare.run(); }, [&] { return GetBaseLine(s.handle, &s.pins, &s.buf) != 0; }, slicing);
    qzbench::Report(state, c, "frames");
  }
  state.counters["commands"] = double(commands);
  state.counters["requests"] = double(bare.requests());
  state.counters["blocks"] = double(blocks);
  state.counters["values"] = double(s.pins.sensorCount) * (s.pins.driverCount + s.pins.sectorCount + 1);
}

// Slices as short as a frame allows (a pair-by-pair frame takes some milliseconds). On a
// busy machine a slice of a few milliseconds is often preempted, so the per-slice ratios
// spread widely; enough pairs keep their median within a point or two from run to run.
void BM_FramePairByPair(benchmark::State& state) { readFrames(state, 0, 1, 600); }
void BM_FrameBulk(benchmark::State& state) { readFrames(state, 1, 5, 1200); }

BENCHMARK(BM_FramePairByPair)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameBulk)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
