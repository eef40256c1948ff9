// Heat-map pictures and CSV grids of one frame, written to a scratch file beside the target
// and renamed over it, so a failed write (a full disk) leaves an older file whole.
#pragma once
#include <string>
#include <vector>

#include "frames.h"

namespace qztool {

struct HeatmapOptions {
  bool diverging = false;   // signed values: a blue-white-red map centred on 0
  bool fixedRange = false;  // use lo..hi instead of each block's own range
  double lo = 0, hi = 0;
  std::vector<bool> marks;  // per value of the grid (row by row): crossed out when true
};

// An RGB picture (w x h pixels, 3 bytes each, row by row), replaced whole.
bool writeRgbPng(const std::string& path, int w, int h, const std::vector<uint8_t>& px, std::string* why);

// 16 x 16 pixels per node, sensor lines as rows; the sector and total-drive columns apart,
// each on its own range unless the range is fixed; below, the colour scale of the mutual
// values with its end values (and 0 in the middle for a diverging map). `why` says what
// failed ("cannot be created: ...").
bool writeHeatmapPng(const std::string& path, const Grid& g, const HeatmapOptions& o, std::string* why);

// One line per sensor line: the mutual values, the sector values, the total drive; LF ends.
bool writeGridCsv(const std::string& path, const Grid& g, std::string* why);

}  // namespace qztool
