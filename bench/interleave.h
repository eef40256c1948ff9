// Interleaved comparison of two ways of doing the same unit of work (a bare channel against
// the library on it). The two alternate in short slices (A B, B A, A B, ...) after a warm-up,
// so both see the same machine: a busy neighbour or a CPU clock change hits the slices on
// either side of it alike. Each slice pair gives one ratio; the median of those ratios and
// their quartiles are the figure, next to absolute rates and CPU time per unit.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qzbench {

// One unit of work (an exchange, a frame); false when it failed.
using Unit = std::function<bool()>;

// Short slices: on a busy machine a slice that fits in one scheduler time slice is seldom
// preempted, so most pairs compare the two sides undisturbed and the median ignores the rest.
struct Slicing {
  int unitsPerSlice = 50;  // QZ_BENCH_SLICE overrides
  int slicePairs = 1000;   // QZ_BENCH_SLICES overrides
  int warmupUnits = 500;  // per side, before the first slice
};

struct SideFigures {
  double unitsPerSecond = 0;    // median over the slices
  double wallUsPerUnit = 0;     // median over the slices
  double threadCpuUsPerUnit = 0;   // the calling thread (the library's own work)
  double processCpuUsPerUnit = 0;  // every thread of the process (the simulator's too)
};

struct Comparison {
  bool ok = false;
  std::string error;
  std::vector<double> ratios;  // per slice pair: bare time / library time, in percent
  double median = 0, q1 = 0, q3 = 0, min = 0, max = 0;
  // The same from the CPU time of the whole process (caller and simulator): what the
  // library costs in work, untouched by waiting for a CPU on a busy machine.
  std::vector<double> cpuRatios;
  double cpuMedian = 0, cpuQ1 = 0, cpuQ3 = 0;
  SideFigures bare, library;
};

// Runs the comparison; ratios above 100 % mean the library was faster in that pair.
Comparison Interleave(const Unit& bare, const Unit& library, Slicing slicing);

// The usual counters of a comparison on a benchmark's state, with the library's wall time
// per unit as the iteration time (use with UseManualTime and Iterations(1)).
void Report(benchmark::State& state, const Comparison& c, const char* unitName);

// Median, and quantile q (0..1, linear between neighbours) of unsorted values.
double Quantile(std::vector<double> values, double q);

// Pins the whole process (threads started later too) to one CPU: the one named by
// QZ_BENCH_CPU, else the last CPU the process may run on; QZ_BENCH_CPU=none leaves the
// process unpinned. Returns the CPU or -1.
int PinToOneCpu();

}  // namespace qzbench
