/*
 * Turns values into heat-map colours: scalePosition places a value on a 0..1 scale, or on -1..1
 * symmetric around 0, and the colour functions interpolate linearly between fixed colour stops at
 * that position.
 */
#include "colormap.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace qztool {
namespace {

// t is clamped and spread over count - 1 segments; i is capped so t = 1 lands at the end of the
// last segment. With the 9 viridis stops, t = 0.5 gives 4.0: stop 4 exactly.
Rgb lerp(const Rgb* stops, int count, double t) {
  t = std::clamp(t, 0.0, 1.0) * (count - 1);
  const int i = std::min(int(t), count - 2);
  const double f = t - i;
  auto mix = [&](uint8_t a, uint8_t b) { return uint8_t(std::lround(a + (b - a) * f)); };
  return {mix(stops[i].r, stops[i + 1].r), mix(stops[i].g, stops[i + 1].g), mix(stops[i].b, stops[i + 1].b)};
}

// Viridis sampled at nine evenly spaced points.
constexpr Rgb kViridis[] = {{68, 1, 84},    {71, 44, 122},  {59, 81, 139},  {44, 113, 142}, {33, 144, 141},
                            {39, 173, 129}, {92, 200, 99},  {170, 220, 50}, {253, 231, 37}};
// Blue (negative) through white (0) to red (positive).
constexpr Rgb kDiverging[] = {{59, 76, 192}, {247, 247, 247}, {180, 4, 38}};

}  // namespace

Rgb sequentialColour(double t) { return lerp(kViridis, int(std::size(kViridis)), t); }

Rgb divergingColour(double t) { return lerp(kDiverging, int(std::size(kDiverging)), (std::clamp(t, -1.0, 1.0) + 1) / 2); }

double scalePosition(double v, double lo, double hi, bool diverging) {
  if (diverging) {
    const double m = std::max(std::fabs(lo), std::fabs(hi));
    return m > 0 ? std::clamp(v / m, -1.0, 1.0) : 0.0;
  }
  return hi > lo ? std::clamp((v - lo) / (hi - lo), 0.0, 1.0) : 0.5;
}

}  // namespace qztool
