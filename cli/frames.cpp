/*
 * Turns the controller's frame buffers into Grid values and sums those grids up. open() asks the
 * library once for the pin counts and buffer sizes, shapes a template grid from them and binds
 * both the raw and the baseline buffer to vectors the reader owns. read() then refills those
 * buffers through the library and copies them into the caller's Grid, with the mutual values
 * first, the sector values next and the total drive last. read(), offers() and rawBuffer() rely on
 * open() having succeeded first, since they use the stored handle and buffers. statistics() works
 * on any Grid and looks only at its mutual columns.
 */
#include "frames.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "output.h"

namespace qztool {

const char* kindName(FrameKind kind) {
  switch (kind) {
    case FrameKind::Raw: return "raw";
    case FrameKind::Baseline: return "baseline";
    case FrameKind::Delta: return "delta";
    case FrameKind::ModeDiff: return "mode-diff";
  }
  return "?";
}

// Compares the text with each kind's name from kindName(), so the two tables cannot drift apart.
// Unknown text leaves *out unchanged.
bool parseKind(const std::string& text, FrameKind* out) {
  for (FrameKind k : {FrameKind::Raw, FrameKind::Baseline, FrameKind::Delta, FrameKind::ModeDiff})
    if (text == kindName(k)) {
      *out = k;
      return true;
    }
  return false;
}

// Makes two passes over the mutual columns only. The first finds min, max and mean; the second
// finds the node farthest from the centre. An empty grid gives all zeros. Example: unsigned values
// 3, 5 and 10 give a mean of 6, so 10 (distance 4) beats 3 (distance 3). For a signed kind the
// centre is 0, and 10 still wins.
FrameStats statistics(const Grid& g, FrameKind kind) {
  FrameStats s;
  if (g.rows == 0 || g.drivers == 0) return s;
  s.min = s.max = g.at(0, 0);
  double sum = 0;
  for (int r = 0; r < g.rows; ++r)
    for (int j = 0; j < g.drivers; ++j) {
      int32_t v = g.at(r, j);
      s.min = std::min(s.min, v);
      s.max = std::max(s.max, v);
      sum += v;
    }
  // The sum is kept in a double, so a large grid of 32-bit values cannot overflow an integer
  // total.
  s.mean = sum / (double(g.rows) * g.drivers);
  const double centre = isSigned(kind) ? 0.0 : s.mean;
  // Starts below any possible distance, so the first node is always taken. On ties the earliest
  // node in row order stays, because only a strictly larger distance replaces it.
  double best = -1;
  for (int r = 0; r < g.rows; ++r)
    for (int j = 0; j < g.drivers; ++j) {
      double d = std::fabs(g.at(r, j) - centre);
      if (d > best) {
        best = d;
        s.strongRow = r;
        s.strongColumn = j;
        s.strongValue = g.at(r, j);
      }
    }
  return s;
}

void FrameReader::bind(RawCountBuffer* b, std::vector<uint16_t>* m, std::vector<uint16_t>* s,
                       std::vector<uint16_t>* t) {
  // One spare value each: a controller that announces more than the counts cannot reach
  // past the arrays, and an empty group still has an address.
  m->assign(size_t(std::max(b->mutualValueCount, shape_.rows * shape_.drivers)) + 1, 0);
  s->assign(size_t(std::max(b->sectorValueCount, shape_.rows * shape_.sectors)) + 1, 0);
  t->assign(size_t(std::max(b->totalDriveValueCount, shape_.rows)) + 1, 0);
  // The library writes through these pointers, so the vectors must not be reassigned afterwards: a
  // reallocation would leave the buffer pointing at freed memory.
  b->mutualValues = m->data();
  b->sectorValues = s->data();
  b->totalDriveValues = t->data();
}

bool FrameReader::open(DeviceHandle handle, std::string* failedStep) {
  handle_ = handle;
  if (!GetPinNumber(handle, &pins_)) {
    *failedStep = "reading the pin counts";
    return false;
  }
  if (!GetRawCountBufferSize(handle, &raw_)) {
    *failedStep = "sizing the frame";
    return false;
  }
  // The baseline buffer starts as a copy of the sized raw buffer so it carries the same counts.
  // The bind() below then gives it arrays of its own.
  base_ = raw_;
  shape_.rows = pins_.sensorCount;
  shape_.drivers = pins_.driverCount;
  // Sector and total columns exist in the grid only when the library reports values for them.
  // Otherwise the width is just the driver count.
  shape_.sectors = raw_.sectorValueCount > 0 ? pins_.sectorCount : 0;
  shape_.totals = raw_.totalDriveValueCount > 0;
  // The template grid that read() copies over any output of the wrong size.
  shape_.values.assign(size_t(shape_.rows) * size_t(shape_.width()), 0);
  bind(&raw_, &rawM_, &rawS_, &rawT_);
  bind(&base_, &baseM_, &baseS_, &baseT_);
  return true;
}

bool FrameReader::offers(FrameKind kind) const {
  if (kind != FrameKind::ModeDiff) return true;
  return (raw_.dataFlags & 0x02) && (raw_.dataFlags & 0x10);
}

void FrameReader::copy(const RawCountBuffer& b, bool signedValues, Grid* out) const {
  // For signed kinds each 16-bit value goes through signedDifference. Otherwise it is widened as
  // it is.
  auto value = [&](uint16_t v) { return signedValues ? int32_t(signedDifference(v)) : int32_t(v); };
  for (int r = 0; r < shape_.rows; ++r) {
    for (int j = 0; j < shape_.drivers; ++j) out->at(r, j) = value(b.mutualValues[size_t(r) * shape_.drivers + j]);
    for (int j = 0; j < shape_.sectors; ++j)
      out->at(r, shape_.drivers + j) = value(b.sectorValues[size_t(r) * shape_.sectors + j]);
    if (shape_.totals) out->at(r, shape_.drivers + shape_.sectors) = value(b.totalDriveValues[r]);
  }
}

bool FrameReader::read(FrameKind kind, int mode, Grid* out) {
  // A grid of another size is replaced by a copy of the template, so copy() can index without
  // checks. A grid of the right size is reused and nothing is allocated.
  if (out->values.size() != shape_.values.size()) *out = shape_;
  switch (kind) {
    case FrameKind::Raw:
      if (!GetRawCount(handle_, &pins_, &raw_)) return false;
      copy(raw_, false, out);
      return true;
    case FrameKind::Baseline:
      if (!GetBaseLine(handle_, &pins_, &base_)) return false;
      copy(base_, false, out);
      return true;
    case FrameKind::ModeDiff:
      // Mode differences arrive in the baseline buffer and are copied as signed values.
      if (!GetModeDiff(handle_, &pins_, &base_, mode)) return false;
      copy(base_, true, out);
      return true;
    case FrameKind::Delta: {
      // The baseline first: reading it selects baseline data, the raw read selects raw again.
      if (!GetBaseLine(handle_, &pins_, &base_) || !GetRawCount(handle_, &pins_, &raw_)) return false;
      copy(raw_, false, out);
      for (int r = 0; r < shape_.rows; ++r) {
        // Subtracts in 32 bits after the unsigned copy, so raw 100 and baseline 130 give -30
        // instead of wrapping around in 16 bits.
        for (int j = 0; j < shape_.drivers; ++j) out->at(r, j) -= base_.mutualValues[size_t(r) * shape_.drivers + j];
        for (int j = 0; j < shape_.sectors; ++j)
          out->at(r, shape_.drivers + j) -= base_.sectorValues[size_t(r) * shape_.sectors + j];
        if (shape_.totals) out->at(r, shape_.drivers + shape_.sectors) -= base_.totalDriveValues[r];
      }
      return true;
    }
  }
  return false;
}

void FrameReader::restore() {
  if (handle_ != QZ_NO_DEVICE) EnableDiagMode(handle_, 0);
}

}  // namespace qztool
