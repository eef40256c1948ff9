// Sensor frames for the live commands (view, record, test): one reader that sizes its
// buffers once, signed values for every kind, and the statistics a technician looks at.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "qz/advanced.h"

namespace qztool {

// What a frame holds. Raw counts and baselines are unsigned; the delta (raw - baseline) and
// the mode differences are signed.
enum class FrameKind { Raw, Baseline, Delta, ModeDiff };
const char* kindName(FrameKind kind);  // "raw", "baseline", "delta", "mode-diff"
bool parseKind(const std::string& text, FrameKind* out);
inline bool isSigned(FrameKind k) { return k == FrameKind::Delta || k == FrameKind::ModeDiff; }

// One frame laid out as `qztool raw` prints it: per sensor line the mutual values, then the
// sector values, then the total drive value.
struct Grid {
  int rows = 0, drivers = 0, sectors = 0;
  bool totals = false;
  std::vector<int32_t> values;  // rows x width()
  int width() const { return drivers + sectors + (totals ? 1 : 0); }
  int32_t at(int r, int j) const { return values[size_t(r) * size_t(width()) + size_t(j)]; }
  int32_t& at(int r, int j) { return values[size_t(r) * size_t(width()) + size_t(j)]; }
};

// Statistics of the mutual values of a frame. The strongest node is the one farthest from
// 0 for signed kinds and from the mean otherwise (a touch or a broken node).
struct FrameStats {
  int32_t min = 0, max = 0;
  double mean = 0;
  int strongRow = 0, strongColumn = 0;
  int32_t strongValue = 0;
};
FrameStats statistics(const Grid& g, FrameKind kind);

// Reads frames of one controller. open() asks for the pin counts and the buffer sizes once;
// read() then fills the grid without allocating.
class FrameReader {
 public:
  // False with the failed step named ("reading the pin counts", "sizing the frame").
  bool open(DeviceHandle handle, std::string* failedStep);
  bool offers(FrameKind kind) const;  // mode differences need the controller's data flags
  const Grid& shape() const { return shape_; }
  const PinNumberInfo& pins() const { return pins_; }
  const RawCountBuffer& rawBuffer() const { return raw_; }  // the last raw frame, as the library filled it
  // Reads one frame into `out` (shaped like shape()). False when the controller failed.
  bool read(FrameKind kind, int mode, Grid* out);
  // Leaves the controller as `qztool raw` does: raw counts selected, diagnostic mode off.
  void restore();

 private:
  void bind(RawCountBuffer* b, std::vector<uint16_t>* m, std::vector<uint16_t>* s, std::vector<uint16_t>* t);
  void copy(const RawCountBuffer& b, bool signedValues, Grid* out) const;

  DeviceHandle handle_ = QZ_NO_DEVICE;
  PinNumberInfo pins_{};
  RawCountBuffer raw_{}, base_{};
  std::vector<uint16_t> rawM_, rawS_, rawT_, baseM_, baseS_, baseT_;
  Grid shape_;
};

}  // namespace qztool
