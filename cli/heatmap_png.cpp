/*
 * Draws a frame into an RGB pixel buffer and hands it, or a CSV text, to replaceFile.
 * writeHeatmapPng lays the grid out as up to three blocks of cells (mutual, sector, total), each
 * coloured on its own range unless the options fix one. Below them it adds a colour bar and end
 * labels drawn with a small built-in font. writeRgbPng encodes the buffer with libpng inside the
 * callback that receives the open file. The Image starts all white, and every drawing call clips
 * to its bounds.
 */
#include "heatmap_png.h"

#include <png.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "colormap.h"
#include "output.h"

namespace qztool {
namespace {

// 3x5 glyphs for the scale's labels: the digits, then '-' and '.'.
const char* glyph(char ch) {
  // Each glyph has 15 characters read row by row, three per row over five rows, and a '1' marks a
  // lit square. Any other character comes out blank.
  static const char* const kDigits[10] = {"111101101101111", "010110010010111", "111001111100111",
                                          "111001111001111", "101101111001001", "111100111001111",
                                          "111100111101111", "111001001001001", "111101111101111",
                                          "111101111001111"};
  if (ch >= '0' && ch <= '9') return kDigits[ch - '0'];
  if (ch == '-') return "000000111000000";
  if (ch == '.') return "000000000000010";
  return "000000000000000";
}

struct Image {
  int w, h;
  std::vector<uint8_t> px;
  Image(int width, int height) : w(width), h(height), px(size_t(width) * size_t(height) * 3, 255) {}
  // Clips the rectangle to the image, so a shape that runs past an edge or starts at a negative
  // coordinate draws only its visible part.
  void fill(int x, int y, int fw, int fh, Rgb c) {
    for (int yy = std::max(0, y); yy < std::min(h, y + fh); ++yy)
      for (int xx = std::max(0, x); xx < std::min(w, x + fw); ++xx) {
        uint8_t* p = &px[(size_t(yy) * size_t(w) + size_t(xx)) * 3];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
      }
  }
  // Each lit square is scale x scale pixels, and each character advances by four squares, one of
  // them a blank gap. Returns the x after the last character. textWidth uses the same advance, so
  // it includes the trailing gap: "-5" at scale 2 is 16 pixels.
  int text(int x, int y, const std::string& s, int scale) {
    for (char ch : s) {
      const char* g = glyph(ch);
      for (int i = 0; i < 15; ++i)
        if (g[i] == '1') fill(x + (i % 3) * scale, y + (i / 3) * scale, scale, scale, {0, 0, 0});
      x += 4 * scale;
    }
    return x;
  }
  static int textWidth(const std::string& s, int scale) { return int(s.size()) * 4 * scale; }
};

// All in pixels: the cell size, the gap between blocks and parts, the margin, the colour bar's
// height and the label scale.
constexpr int kCell = 16, kGap = 8, kMargin = 8, kScaleHeight = 12, kLabel = 2;

std::string label(double v) {
  char buf[32];
  // %.0f rounds to a whole number, leaving the digits and '-' that glyph() draws.
  snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

// libpng reports errors by longjmp back to this setjmp, which frees both structs and returns false
// to replaceFile. px must hold w*h*3 bytes, because each row is taken from it without a size
// check.
bool writeRgbPng(const std::string& path, int w, int h, const std::vector<uint8_t>& px, std::string* why) {
  return replaceFile(path, [&](FILE* out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      return false;
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, uint32_t(w), uint32_t(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < h; ++y) png_write_row(png, &px[size_t(y) * size_t(w) * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return !ferror(out);
  }, why);
}

// The width covers every column plus a gap between blocks, at least 200 pixels, and a margin each
// side. Example: 10 drivers, 2 sectors and totals over 8 rows give 3 blocks and a grid 13*16+2*8 =
// 224 wide. The picture is then 240 x (128+16+8+12+8+10) = 240 x 182.
bool writeHeatmapPng(const std::string& path, const Grid& g, const HeatmapOptions& o, std::string* why) {
  const int blocks = 1 + (g.sectors ? 1 : 0) + (g.totals ? 1 : 0);
  const int gridW = g.width() * kCell + (blocks - 1) * kGap;
  const int w = std::max(gridW, 200) + 2 * kMargin;
  const int h = g.rows * kCell + 2 * kMargin + kGap + kScaleHeight + kGap + 5 * kLabel;
  Image img(w, h);
  // A fixed range, an empty span or a grid without rows leaves lo..hi as the options give them.
  // Otherwise the range is the span's own minimum and maximum over all rows.
  auto range = [&](int from, int to, double* lo, double* hi) {
    *lo = o.lo;
    *hi = o.hi;
    if (o.fixedRange || to <= from || g.rows == 0) return;
    *lo = *hi = g.at(0, from);
    for (int r = 0; r < g.rows; ++r)
      for (int j = from; j < to; ++j) {
        *lo = std::min<double>(*lo, g.at(r, j));
        *hi = std::max<double>(*hi, g.at(r, j));
      }
  };
  auto colour = [&](double t) { return o.diverging ? divergingColour(t) : sequentialColour(t); };
  double mlo = 0, mhi = 0;
  // The mutual block's range, kept for the labels under the colour bar.
  range(0, g.drivers, &mlo, &mhi);
  int x0 = kMargin;
  const int starts[3] = {0, g.drivers, g.drivers + g.sectors};
  const int ends[3] = {g.drivers, g.drivers + g.sectors, g.width()};
  for (int b = 0; b < 3; ++b) {
    // Skips the sector and total blocks when the grid has none.
    if (ends[b] <= starts[b]) continue;
    double lo, hi;
    range(starts[b], ends[b], &lo, &hi);
    for (int r = 0; r < g.rows; ++r)
      for (int j = starts[b]; j < ends[b]; ++j) {
        const int x = x0 + (j - starts[b]) * kCell, y = kMargin + r * kCell;
        // Drawing kCell - 1 pixels leaves a one-pixel white line between cells.
        img.fill(x, y, kCell - 1, kCell - 1, colour(scalePosition(g.at(r, j), lo, hi, o.diverging)));
        const size_t index = size_t(r) * size_t(g.width()) + size_t(j);
        // marks may be shorter than the grid; missing entries count as unmarked.
        if (index < o.marks.size() && o.marks[index])
          for (int k = 1; k < kCell - 2; ++k) {  // a black cross over a failing node
            img.fill(x + k, y + k, 2, 2, {0, 0, 0});
            img.fill(x + kCell - 3 - k, y + k, 2, 2, {0, 0, 0});
          }
      }
    x0 += (ends[b] - starts[b]) * kCell + kGap;
  }
  const int sy = kMargin + g.rows * kCell + kGap, sw = w - 2 * kMargin;
  for (int x = 0; x < sw; ++x) {
    // t runs from 0 to 1 across the bar. A diverging map takes it as -1 to 1, so its middle colour
    // sits at the centre of the bar.
    const double t = double(x) / std::max(1, sw - 1);
    img.fill(kMargin + x, sy, 1, kScaleHeight, colour(o.diverging ? 2 * t - 1 : t));
  }
  // A diverging bar is symmetric, so both ends carry the larger magnitude: a mutual range of
  // -30..120 is labelled -120 and 120.
  const double m = std::max(std::fabs(mlo), std::fabs(mhi));
  const std::string left = label(o.diverging ? -m : mlo), right = label(o.diverging ? m : mhi);
  const int ly = sy + kScaleHeight + 4;
  img.text(kMargin, ly, left, kLabel);
  img.text(w - kMargin - Image::textWidth(right, kLabel), ly, right, kLabel);
  if (o.diverging) img.text(w / 2 - Image::textWidth("0", kLabel) / 2, ly, "0", kLabel);

  return writeRgbPng(path, w, h, img.px, why);
}

// Writes every column, sector and total ones included, separated by commas, with a newline after
// the last column of each row.
bool writeGridCsv(const std::string& path, const Grid& g, std::string* why) {
  return replaceFile(path, [&](FILE* out) {
    for (int r = 0; r < g.rows; ++r)
      for (int j = 0; j < g.width(); ++j) fprintf(out, "%d%s", g.at(r, j), j + 1 < g.width() ? "," : "\n");
    return !ferror(out);
  }, why);
}

}  // namespace qztool
