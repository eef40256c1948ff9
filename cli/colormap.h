// Colour maps of the heat maps (terminal and PNG): a perceptual sequential map for raw
// counts and baselines, a diverging one centred on 0 for signed values.
#pragma once
#include <cstdint>

namespace qztool {

struct Rgb {
  uint8_t r, g, b;
};

// Viridis: dark blue (t = 0) through green to yellow (t = 1); t is clamped.
Rgb sequentialColour(double t);
// Blue (t = -1) through white (0) to red (t = 1); t is clamped.
Rgb divergingColour(double t);

// Where `v` falls on a scale: 0..1 from lo to hi, or -1..1 for a scale symmetric around 0.
double scalePosition(double v, double lo, double hi, bool diverging);

}  // namespace qztool
