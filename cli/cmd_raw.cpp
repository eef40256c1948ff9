// qztool raw: one or more frames of raw counts, baselines or mode differences, printed as a
// table (or JSON Lines) and optionally kept as a raw-count file, a CSV grid and a heat-map PNG.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "interrupt.h"
#include "output.h"
#include "qz/other.h"
#include "colormap.h"
#include "heatmap_png.h"
#include "qztool.h"

namespace qztool {
namespace {

// Settings bound to the raw subcommand's options; run reads them once parsing is done. modeDiff
// stays -1 unless --mode-diff is given, and every check for "mode differences wanted" is modeDiff
// >= 0. An empty string means that file, or --range, was not asked for.
struct Options {
  DeviceChoice choice;
  bool baseline = false;
  int modeDiff = -1;
  int frames = 1;
  std::string rawFile, csv, png, range;
};

// One frame laid out as sensor lines of width() values each: the drivers' mutual values, then the
// sector values, then one total-drive value when totals is set. The library fills the three arrays
// through pointers that run hands it, so the arrays must not be resized while reads happen.
struct Frame {
  int rows = 0, drivers = 0, sectors = 0;
  bool totals = false;
  bool differences = false;  // mode differences: signed values
  std::vector<uint16_t> mutual, sector, total;
  // Example: 20 drivers, 2 sectors and totals give 23 columns per sensor line.
  int width() const { return drivers + sectors + (totals ? 1 : 0); }
  // Maps column j of the combined row to its array. With 20 drivers and 2 sectors, j = 21 reads
  // sector[r * 2 + 1] and j = 22 reads total[r]. In difference frames the 16-bit word goes through
  // signedDifference, so callers get a value with the right sign.
  int at(int r, int j) const {
    uint16_t v;
    if (j < drivers) v = mutual[size_t(r) * drivers + j];
    else if (j < drivers + sectors) v = sector[size_t(r) * sectors + (j - drivers)];
    else v = total[size_t(r)];
    return differences ? signedDifference(v) : int(v);
  }
};

// Colour scale taken from --range. given stays false when the option is absent, and each block
// then finds its own range.
struct Range {
  bool given = false;
  int lo = 0, hi = 0;
};

// 3x5 glyphs for the legend: digits, minus, and the block letters.
const char* glyph(char ch) {
  // Each glyph is 15 characters read row by row as 3 columns by 5 rows; a '1' marks a painted
  // square. A character without a glyph gets the blank one, so it takes up space but draws
  // nothing.
  switch (ch) {
    case '0': return "111101101101111";
    case '1': return "010110010010111";
    case '2': return "111001111100111";
    case '3': return "111001111001111";
    case '4': return "101101111001001";
    case '5': return "111100111001111";
    case '6': return "111100111101111";
    case '7': return "111001001001001";
    case '8': return "111101111101111";
    case '9': return "111101111001111";
    case '-': return "000000111000000";
    case 'M': return "101111111101101";
    case 'S': return "111100111001111";
    case 'T': return "111010010010010";
    default: return "000000000000000";
  }
}

// RGB canvas with three bytes per pixel, stored row by row and starting all white (255). Cells and
// glyphs are painted onto it, and px goes to writeRgbPng as it is.
struct Image {
  int w, h;
  std::vector<uint8_t> px;
  Image(int width, int height) : w(width), h(height), px(size_t(width) * height * 3, 255) {}
  // Paints a rectangle clipped to the canvas. Any part outside 0..w or 0..h is skipped, so a label
  // or bar running over an edge never writes outside px.
  void fill(int x, int y, int fw, int fh, const uint8_t* rgb) {
    for (int yy = std::max(0, y); yy < std::min(h, y + fh); ++yy)
      for (int xx = std::max(0, x); xx < std::min(w, x + fw); ++xx)
        std::copy(rgb, rgb + 3, &px[(size_t(yy) * w + xx) * 3]);
  }
  // A glyph is 3 squares wide plus a 1-square gap, so each character takes 4 * scale, less the
  // trailing gap: "-20" at scale 2 is 3 * 8 - 2 = 22 pixels.
  static int textWidth(const std::string& text, int scale) { return int(text.size()) * 4 * scale - scale; }
  // Draws black text from (x, y), each glyph square being scale by scale pixels. The pen moves 4 *
  // scale per character, the same step textWidth counts.
  void text(int x, int y, const std::string& text, int scale) {
    const uint8_t black[3] = {0, 0, 0};
    for (char ch : text) {
      const char* g = glyph(ch);
      for (int i = 0; i < 15; ++i)
        if (g[i] == '1') fill(x + (i % 3) * scale, y + (i / 3) * scale, scale, scale, black);
      x += 4 * scale;
    }
  }
};

// Pixel sizes: a 16-pixel cell, 8-pixel gaps and margins, a colour bar 10 pixels high, and glyphs
// drawn at scale 2.
constexpr int kCell = 16, kGap = 8, kMargin = 8, kBar = 10, kLabel = 2;
// One legend row holds the bar, 4 pixels of space, labels 5 squares high at kLabel, and 6 pixels
// before the next row: 10 + 4 + 10 + 6 = 30.
constexpr int kLegendRow = kBar + 4 + 5 * kLabel + 6;

// One column block of the picture: its legend letter, the half-open column range from..to within
// the frame row, and its colour range.
struct Block {
  char letter;
  int from, to;
  int lo, hi;  // the colour range
};

// Where a value falls on a block's colour scale, 0..1. Differences are centred on 0.
double position(const Frame& f, const Block& b, int v) {
  // For differences the scale is symmetric about 0, with span set to the larger magnitude of lo
  // and hi, so 0 always sits at 0.5. With lo -20 and hi 20, a value of -10 lands at 0.5 - 10 / 40
  // = 0.25.
  if (f.differences) {
    const double span = std::max(std::abs(b.lo), std::abs(b.hi));
    return span > 0 ? 0.5 + v / (2 * span) : 0.5;
  }
  // Otherwise the scale is linear on lo..hi: with 2800..3300, a value of 3050 gives 0.5. A block
  // whose range is empty (hi == lo) gets 0 for every cell instead of a division by zero.
  return b.hi > b.lo ? double(v - b.lo) / (b.hi - b.lo) : 0.0;
}

// t is 0..1 on the bar; differences are centred on 0 at t = 0.5.
void paint(const Frame& f, double t, uint8_t* rgb) {
  // Differences map t onto -1..1 for the diverging scale; other frames use t as it is on the
  // sequential scale.
  const Rgb c = f.differences ? divergingColour(2 * t - 1) : sequentialColour(t);
  rgb[0] = c.r, rgb[1] = c.g, rgb[2] = c.b;
}

// Columns: the mutual grid, a gap, the sector columns, a gap, the total-drive column. Each
// block has its colour range (or the one --range gives) and a legend row below the grid:
// its letter (M mutual, S sectors, T total drive), the colour bar and the values at its
// ends (and 0 in the middle for differences).
bool writePng(const std::string& path, const Frame& f, const Range& range, std::string* why) {
  // Collects up to three blocks: M, S and T. An empty block (no sectors, no totals) or a frame
  // with no rows is skipped, so the sizes below count only blocks that are drawn.
  std::vector<Block> blocks;
  const int starts[3] = {0, f.drivers, f.drivers + f.sectors};
  const int ends[3] = {f.drivers, f.drivers + f.sectors, f.width()};
  const char letters[3] = {'M', 'S', 'T'};
  for (int b = 0; b < 3; ++b) {
    if (ends[b] <= starts[b] || f.rows == 0) continue;
    Block blk{letters[b], starts[b], ends[b], 0, 0};
    if (range.given) {
      blk.lo = range.lo;
      blk.hi = range.hi;
    } else {
      // Finds the block's own minimum and maximum, seeded with its first cell. For differences the
      // range is then made symmetric, so -5..12 becomes -12..12 and matches the centring in
      // position.
      blk.lo = blk.hi = f.at(0, starts[b]);
      for (int r = 0; r < f.rows; ++r)
        for (int j = starts[b]; j < ends[b]; ++j) blk.lo = std::min(blk.lo, f.at(r, j)), blk.hi = std::max(blk.hi, f.at(r, j));
      if (f.differences) blk.hi = std::max(std::abs(blk.lo), std::abs(blk.hi)), blk.lo = -blk.hi;
    }
    blocks.push_back(blk);
  }
  // With one range for all, one legend says it all.
  const size_t legends = range.given ? std::min<size_t>(1, blocks.size()) : blocks.size();
  // Cells plus one gap between neighbouring blocks: 23 columns in three blocks give 23 * 16 + 2 *
  // 8 = 384 pixels.
  const int gridW = f.width() * kCell + (int(blocks.size()) - 1) * kGap;
  // At least 200 pixels wide, so a legend bar has room even under a narrow grid; 384 becomes 400
  // with the margins.
  const int w = std::max(gridW, 200) + 2 * kMargin;
  // Rows of cells, two margins, a gap, then one row per legend: 12 rows and three legends give 192
  // + 16 + 8 + 90 = 306 pixels.
  const int h = f.rows * kCell + 2 * kMargin + kGap + int(legends) * kLegendRow;
  Image img(w, h);
  int x0 = kMargin;
  for (const Block& b : blocks) {
    for (int r = 0; r < f.rows; ++r)
      for (int j = b.from; j < b.to; ++j) {
        uint8_t rgb[3];
        paint(f, position(f, b, f.at(r, j)), rgb);
        // Each cell is drawn one pixel short in both directions, which leaves a white line between
        // neighbours.
        img.fill(x0 + (j - b.from) * kCell, kMargin + r * kCell, kCell - 1, kCell - 1, rgb);
      }
    // The next block starts after this block's cells and one gap.
    x0 += (b.to - b.from) * kCell + kGap;
  }
  for (size_t i = 0; i < legends; ++i) {
    const Block& b = blocks[i];
    const int y = kMargin + f.rows * kCell + kGap + int(i) * kLegendRow;
    // Per-block legends leave room on the left for the block letter, 4 * kLabel + 4 pixels. With
    // --range there is one legend and no letter, so the bar starts at the margin. The bar always
    // runs to the right margin.
    const int barX = kMargin + (range.given ? 0 : 4 * kLabel + 4), barW = w - kMargin - barX;
    if (!range.given) img.text(kMargin, y, std::string(1, b.letter), kLabel);
    for (int x = 0; x < barW; ++x) {
      uint8_t rgb[3];
      // Each pixel column of the bar takes the colour of its position, and the last column reaches
      // 1. The max keeps a one-pixel bar from dividing by zero.
      const double t = double(x) / std::max(1, barW - 1);
      paint(f, t, rgb);
      img.fill(barX + x, y, 1, kBar, rgb);
    }
    const int ty = y + kBar + 4;
    const std::string lo = std::to_string(b.lo), hi = std::to_string(b.hi);
    img.text(barX, ty, lo, kLabel);
    // The high value is right-aligned to the bar's end; the low value starts at its left edge.
    img.text(barX + barW - Image::textWidth(hi, kLabel), ty, hi, kLabel);
    // A 0 label is drawn only when the difference range straddles zero, centred on 0's place on
    // the bar. For a symmetric range that place is t = 0.5, the bar's middle.
    if (f.differences && b.lo < 0 && b.hi > 0) {
      // 0 sits where its colour is on the bar.
      const double t = position(f, b, 0);
      img.text(barX + int(t * (barW - 1)) - Image::textWidth("0", kLabel) / 2, ty, "0", kLabel);
    }
  }

  // Any failure reason goes back through why, and the caller prints it.
  return writeRgbPng(path, w, h, img.px, why);
}

// Kind label for the JSON output; --baseline is checked first.
const char* kindName(const Options& o) { return o.baseline ? "baseline" : o.modeDiff >= 0 ? "mode-diff" : "raw"; }

void printFrame(const Frame& f, int index, const Options& o) {
  // JSON Lines: one object per frame. sector and totalDrive stay empty arrays when the frame has
  // no such values.
  if (o.choice.json) {
    Json j = jsonDocument();
    j["kind"] = kindName(o);
    if (o.modeDiff >= 0) j["mode"] = o.modeDiff;
    j["frame"] = index + 1;
    j["sensors"] = f.rows;
    j["drivers"] = f.drivers;
    j["sectors"] = f.sectors;
    Json mutual = Json::array(), sector = Json::array(), total = Json::array();
    for (int r = 0; r < f.rows; ++r) {
      Json row = Json::array();
      for (int k = 0; k < f.drivers; ++k) row.push_back(f.at(r, k));
      mutual.push_back(std::move(row));
      if (f.sectors) {
        Json s = Json::array();
        for (int k = 0; k < f.sectors; ++k) s.push_back(f.at(r, f.drivers + k));
        sector.push_back(std::move(s));
      }
      if (f.totals) total.push_back(f.at(r, f.drivers + f.sectors));
    }
    j["mutual"] = std::move(mutual);
    j["sector"] = std::move(sector);
    j["totalDrive"] = std::move(total);
    printJson(j);
    return;
  }
  // Frames are numbered from 1 in both the table and JSON. The table is flushed after each frame,
  // so output appears as each frame is read.
  printf("Frame %d (%d sensor x %d driver lines, %d sectors%s)%s\n", index + 1, f.rows, f.drivers, f.sectors,
         f.totals ? ", total drive" : "", f.differences ? ", signed differences" : "");
  for (int r = 0; r < f.rows; ++r) {
    for (int j = 0; j < f.width(); ++j)
      printf("%s %6d", (j == f.drivers || (f.totals && j == f.drivers + f.sectors)) ? " |" : "", f.at(r, j));
    printf("\n");
  }
  fflush(stdout);
}

// Writes one line per sensor line with comma-separated values. The first failing fprintf returns
// false at once.
bool writeCsv(FILE* out, const Frame& f) {
  for (int r = 0; r < f.rows; ++r)
    for (int j = 0; j < f.width(); ++j)
      if (fprintf(out, "%d%s", f.at(r, j), j + 1 < f.width() ? "," : "\n") < 0) return false;
  return true;
}

// "MIN:MAX", whole numbers within what a frame can hold, MIN below MAX.
bool parseRange(const std::string& text, Range* out) {
  // The search for ':' starts at the second character, so MIN always has at least one character:
  // "-20:20" splits into "-20" and "20".
  const auto colon = text.find(':', 1);
  if (colon == std::string::npos) return false;
  auto number = [](const std::string& s, int* v) {
    // Text longer than 7 characters is rejected before strtol. The whole text must be a number
    // from -65535 to 65535, so "", "1x" and "70000" all fail.
    if (s.empty() || s.size() > 7) return false;
    char* end = nullptr;
    const long n = strtol(s.c_str(), &end, 10);
    if (*end || n < -65535 || n > 65535) return false;
    *v = int(n);
    return true;
  };
  // MIN must be strictly below MAX, so "5:5" fails. given is set only after both numbers parse.
  if (!number(text.substr(0, colon), &out->lo) || !number(text.substr(colon + 1), &out->hi) || out->lo >= out->hi)
    return false;
  out->given = true;
  return true;
}

// Order matters here: --range is checked before the controller is opened, buffers are set up
// before any read, interrupts are caught only once reading starts, and the diagnostic mode is
// switched off before the result files are written.
int run(const Options& o) {
  Range range;
  if (!o.range.empty() && !parseRange(o.range, &range)) {
    fprintf(stderr, "qztool raw: --range '%s' is not MIN:MAX (whole numbers from -65535 to 65535, MIN below MAX), "
            "e.g. --range 0:4000 or --range -20:20\n", terminalText(o.range).c_str());
    return kUsage;
  }
  Controller c;
  if (int rc = openController(o.choice, "raw", &c)) return rc;
  const std::string name = controllerName(c);
  PinNumberInfo pins{};
  RawCountBuffer buf{};
  if (!GetPinNumber(c.handle, &pins)) return commandFailed(c, "raw", "reading the pin counts");
  // One frame row as read is the drivers, the sectors and one total-drive value. 240 drivers and
  // 16 sectors make 257, more than one transfer carries, so the command stops before reading.
  const int rowLength = pins.driverCount + pins.sectorCount + 1;
  if (rowLength > 255) {
    fprintf(stderr, "qztool raw: %s reports %u driver lines and %u sectors: a frame row of %d values, more than "
            "the 255 one transfer carries; the library does not read such frames (nothing was sent)\n",
            name.c_str(), pins.driverCount, pins.sectorCount, rowLength);
    return kFailure;
  }
  if (!GetRawCountBufferSize(c.handle, &buf)) return commandFailed(c, "raw", "sizing the frame");
  Frame f;
  f.rows = pins.sensorCount;
  f.drivers = pins.driverCount;
  // Sector and total-drive columns exist only when the buffer size reports values for them, so
  // at() never reads a group the controller does not send.
  f.sectors = buf.sectorValueCount > 0 ? pins.sectorCount : 0;
  f.totals = buf.totalDriveValueCount > 0;
  f.differences = o.modeDiff >= 0;
  // Each array holds the larger of the library's count and the frame's own shape, plus one
  // element, so neither a short report nor a zero count leaves it too small for at().
  f.mutual.assign(size_t(std::max(buf.mutualValueCount, f.rows * f.drivers)) + 1, 0);
  f.sector.assign(size_t(std::max(buf.sectorValueCount, f.rows * f.sectors)) + 1, 0);
  f.total.assign(size_t(std::max(buf.totalDriveValueCount, f.rows)) + 1, 0);
  // From here on the library writes each frame straight into f's arrays through these pointers.
  buf.mutualValues = f.mutual.data();
  buf.sectorValues = f.sector.data();
  buf.totalDriveValues = f.total.data();
  // Mode differences need both of these dataFlags bits. Without them the command refuses before
  // catching interrupts, so there is no diagnostic mode to leave.
  if (o.modeDiff >= 0 && !((buf.dataFlags & 0x02) && (buf.dataFlags & 0x10))) {
    fprintf(stderr, "qztool raw: %s offers no mode differences\n", name.c_str());
    return kRefused;
  }
  // From here on Ctrl+C and SIGTERM end the run after the current frame, so the files hold
  // whole frames and the controller leaves the diagnostic mode.
  catchInterrupts();
  int rc = kOk, done = 0;
  // last is updated only after a complete read, so the CSV and PNG never show a half-overwritten
  // frame.
  Frame last = f;  // the last whole frame: a read cut by a signal may leave the arrays half new
  {
    // A total is given only when more than one frame is read.
    Progress progress("reading frames", o.frames > 1 ? o.frames : 0);
    for (int i = 0; i < o.frames && !interrupted(); ++i) {
      const bool ok = o.baseline ? GetBaseLine(c.handle, &pins, &buf)
                      : o.modeDiff >= 0 ? GetModeDiff(c.handle, &pins, &buf, o.modeDiff)
                                        : GetRawCount(c.handle, &pins, &buf);
      if (!ok) {
        // A read that fails while a signal is pending ends the loop with no error code; the exit
        // code then comes from the interrupt.
        if (interrupted()) break;  // the signal cut the exchange short: not the controller's fault
        progress.clear();
        rc = commandFailed(c, "raw", "reading frame " + std::to_string(i + 1));
        break;
      }
      ++done;
      // Only the value arrays are copied. last got its shape from f before the loop, and that
      // shape never changes.
      last.mutual = f.mutual, last.sector = f.sector, last.total = f.total;
      progress.step();
      printFrame(f, i, o);
      // Once standard output fails, later frames are neither printed nor appended to the raw-count
      // file.
      if (ferror(stdout)) break;  // nobody gets the frames: the end of main says so
      if (!o.rawFile.empty() && !WriteRawCount(o.rawFile.c_str(), &pins, &buf)) {
        progress.clear();
        fprintf(stderr, "qztool raw: cannot append frame %d to %s\n", i + 1, terminalText(o.rawFile).c_str());
        rc = kFailure;
        break;
      }
    }
  }
  // Leave the controller as it was found: raw counts selected, out of the diagnostic mode.
  EnableDiagMode(c.handle, 0);
  // A read or file error already in rc takes precedence over the interrupt's exit code.
  if (interrupted() && rc == kOk) rc = interruptExit();
  // The last whole frame is kept, also when the run ended early.
  std::vector<std::string> written;
  // Nothing is written when no frame was read; both files get last, the final complete frame.
  if (done > 0) {
    std::string why;
    if (!o.csv.empty()) {
      if (replaceFile(o.csv, [&](FILE* out) { return writeCsv(out, last); }, &why)) {
        written.push_back(o.csv);
      } else {
        fprintf(stderr, "qztool raw: the CSV file %s %s\n", terminalText(o.csv).c_str(), why.c_str());
        // A later file failure does not hide an earlier error, because rc changes only while it is
        // still kOk.
        if (rc == kOk) rc = kFailure;
      }
    }
    if (!o.png.empty()) {
      if (writePng(o.png, last, range, &why)) {
        written.push_back(o.png);
      } else {
        fprintf(stderr, "qztool raw: the picture %s %s\n", terminalText(o.png).c_str(), why.c_str());
        if (rc == kOk) rc = kFailure;
      }
    }
  }
  // After an interrupt the message says how many frames came in and which files keep the last one.
  // When a raw-count file was given, it also says that file holds every frame read.
  if (interrupted()) {
    std::string files;
    for (const auto& w : written) files += (files.empty() ? "" : " and ") + terminalText(w);
    if (!o.rawFile.empty() && done > 0) files += (files.empty() ? "" : "; ") + terminalText(o.rawFile) + " holds them all";
    fprintf(stderr, "qztool raw: %s after %d of %d frames%s%s%s; the controller left the diagnostic mode\n",
            interruptWord(), done, o.frames, files.empty() ? "" : "; ", files.empty() ? "" : "kept frame ",
            files.empty() ? "" : (std::to_string(done) + " in " + files).c_str());
  }
  return rc;
}

}  // namespace

// Registers the raw subcommand. The options live in storage from optionStorage, so the callback
// can read them after parsing.
void addRawCommand(CLI::App& app, int* exitCode) {
  auto* cmd = app.add_subcommand("raw", "Read frames of raw counts (or baselines, or mode differences)");
  auto* o = optionStorage<Options>();
  addDeviceOptions(cmd, &o->choice);
  auto* kind = cmd->add_option_group("kind");
  kind->add_flag("--baseline", o->baseline, "baseline frames");
  kind->add_option("--mode-diff", o->modeDiff, "difference frames of frequency-hopping mode M (signed values)")
      ->check(CLI::Range(0, 255));
  // At most one of --baseline and --mode-diff may be given; with neither, raw counts are read.
  kind->require_option(0, 1);
  cmd->add_option("--frames", o->frames, "number of frames (default 1)")->check(CLI::Range(1, 10000));
  cmd->add_option("--raw-file", o->rawFile, "append each frame as a \"[Raw]\" section of a raw-count file");
  cmd->add_option("--csv", o->csv, "write the last frame as comma-separated rows (mutual, sectors, total drive)");
  cmd->add_option("--png", o->png, "write the last frame as a heat-map picture");
  cmd->add_option("--range", o->range, "the PNG's colour scale MIN:MAX for every block, to compare pictures "
                                       "(default: each block's own range)");
  cmd->add_flag("--json", o->choice.json, "print JSON Lines, one object per frame (schema below)");
  cmd->footer(
      "Table: one row per sensor line: the driver lines' values | the sector values | the total drive.\n"
      "Mode differences are signed (65533 from the controller is -3), in the table, CSV, JSON and PNG.\n"
      "JSON Lines, one line per frame as it is read:\n"
      "  {\"schemaVersion\":1,\"kind\":\"raw\"|\"baseline\"|\"mode-diff\",[\"mode\":M,]\"frame\":1-based,\n"
      "   \"sensors\",\"drivers\",\"sectors\",\"mutual\":[[drivers values] per sensor line],\n"
      "   \"sector\":[[sectors values] per sensor line] or [],\"totalDrive\":[one per sensor line] or []}\n"
      "PNG: 16x16 pixels per node, sensor lines as rows; mutual (M), sector (S) and total-drive (T)\n"
      "  blocks apart, each with a legend row: the colour bar and the values at its ends. Raw counts and\n"
      "  baselines use viridis (dark blue low, yellow high); differences blue-white-red centred on 0.\n"
      "Ctrl+C or SIGTERM ends after the current frame: the CSV and PNG get the last whole frame, the\n"
      "  controller leaves the diagnostic mode, exit 130 / 143. Files are replaced whole, never cut.\n");
  // Runs after parsing and stores run's result as the exit code.
  cmd->callback([o, exitCode] { *exitCode = run(*o); });
}

}  // namespace qztool
