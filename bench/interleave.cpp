/*
 * Compares the library against a bare channel by running two unit callables in alternating slices
 * of equal size, timing each slice on the wall clock and on the thread and process CPU clocks.
 * Interleave first warms both sides up. It then records, for each slice pair, the bare-to-library
 * time ratio as a percentage, which Quantile reduces to a median, quartiles and extremes. Report
 * copies a Comparison into benchmark counters and uses the library's median wall time per unit as
 * the manual iteration time. A single failing unit ends the comparison with an error and no
 * figures.
 */
#include "interleave.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>

namespace qzbench {
namespace {

double now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Slice {
  double wall = 0, threadCpu = 0, processCpu = 0;
};

// Runs n units; false at the first that fails.
bool RunSlice(const Unit& unit, int n, Slice* out) {
  // Thread CPU counts only the caller's work, while process CPU also counts work on the process's
  // other threads.
  const double w0 = now(CLOCK_MONOTONIC), t0 = now(CLOCK_THREAD_CPUTIME_ID), p0 = now(CLOCK_PROCESS_CPUTIME_ID);
  for (int i = 0; i < n; ++i)
    if (!unit()) return false;
  out->wall = now(CLOCK_MONOTONIC) - w0;
  out->threadCpu = now(CLOCK_THREAD_CPUTIME_ID) - t0;
  out->processCpu = now(CLOCK_PROCESS_CPUTIME_ID) - p0;
  return true;
}

SideFigures Summarise(const std::vector<Slice>& slices, int units) {
  std::vector<double> wall, thread, process;
  for (const Slice& s : slices) {
    // Per-unit microseconds: a 5-unit slice of 0.002 s gives 400.
    wall.push_back(s.wall * 1e6 / units);
    thread.push_back(s.threadCpu * 1e6 / units);
    process.push_back(s.processCpu * 1e6 / units);
  }
  SideFigures f;
  f.wallUsPerUnit = Quantile(wall, 0.5);
  f.unitsPerSecond = f.wallUsPerUnit > 0 ? 1e6 / f.wallUsPerUnit : 0;
  f.threadCpuUsPerUnit = Quantile(thread, 0.5);
  f.processCpuUsPerUnit = Quantile(process, 0.5);
  return f;
}

}  // namespace

// Takes v by value so the sort leaves the caller's vector in its order; an empty vector gives 0.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Interpolates between ranks: 4 values at q 0.5 give pos 1.5, halfway between the 2nd and 3rd
  // sorted values.
  const double pos = q * double(v.size() - 1);
  const size_t lo = size_t(pos);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - double(lo));
}

Comparison Interleave(const Unit& bare, const Unit& library, Slicing slicing) {
  // Environment overrides take effect only when their value is positive.
  if (const char* env = std::getenv("QZ_BENCH_SLICES"); env && std::atoi(env) > 0) slicing.slicePairs = std::atoi(env);
  if (const char* env = std::getenv("QZ_BENCH_SLICE"); env && std::atoi(env) > 0) slicing.unitsPerSlice = std::atoi(env);
  Comparison c;
  Slice warm;
  if (!RunSlice(bare, slicing.warmupUnits, &warm)) {
    c.error = "bare channel failed during warm-up";
    return c;
  }
  if (!RunSlice(library, slicing.warmupUnits, &warm)) {
    c.error = "library failed during warm-up";
    return c;
  }
  std::vector<Slice> bareSlices, librarySlices;
  for (int i = 0; i < slicing.slicePairs; ++i) {
    Slice b, l;
    // Alternate which side goes first, so neither always follows the other.
    const bool bareFirst = i % 2 == 0;
    const bool ok = bareFirst ? RunSlice(bare, slicing.unitsPerSlice, &b) && RunSlice(library, slicing.unitsPerSlice, &l)
                              : RunSlice(library, slicing.unitsPerSlice, &l) && RunSlice(bare, slicing.unitsPerSlice, &b);
    if (!ok) {
      c.error = "an exchange failed in slice pair " + std::to_string(i);
      return c;
    }
    bareSlices.push_back(b);
    librarySlices.push_back(l);
    // A bare slice of 8 ms against a library slice of 10 ms gives 80; a zero library time records
    // 0.
    c.ratios.push_back(l.wall > 0 ? 100.0 * b.wall / l.wall : 0);
    c.cpuRatios.push_back(l.processCpu > 0 ? 100.0 * b.processCpu / l.processCpu : 0);
  }
  c.median = Quantile(c.ratios, 0.5);
  c.q1 = Quantile(c.ratios, 0.25);
  c.q3 = Quantile(c.ratios, 0.75);
  c.min = Quantile(c.ratios, 0);
  c.max = Quantile(c.ratios, 1);
  c.cpuMedian = Quantile(c.cpuRatios, 0.5);
  c.cpuQ1 = Quantile(c.cpuRatios, 0.25);
  c.cpuQ3 = Quantile(c.cpuRatios, 0.75);
  c.bare = Summarise(bareSlices, slicing.unitsPerSlice);
  c.library = Summarise(librarySlices, slicing.unitsPerSlice);
  c.ok = true;
  return c;
}

void Report(benchmark::State& state, const Comparison& c, const char* unitName) {
  if (!c.ok) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  state.SetIterationTime(c.library.wallUsPerUnit * 1e-6);
  state.counters["ratio_pct"] = c.median;
  state.counters["ratio_q1"] = c.q1;
  state.counters["ratio_q3"] = c.q3;
  state.counters["ratio_min"] = c.min;
  state.counters["ratio_max"] = c.max;
  state.counters["cpu_ratio_pct"] = c.cpuMedian;
  state.counters["cpu_ratio_q1"] = c.cpuQ1;
  state.counters["cpu_ratio_q3"] = c.cpuQ3;
  state.counters["slices"] = double(c.ratios.size());
  state.counters[std::string("bare_") + unitName + "/s"] = c.bare.unitsPerSecond;
  state.counters[std::string("lib_") + unitName + "/s"] = c.library.unitsPerSecond;
  state.counters["bare_cpu_us"] = c.bare.threadCpuUsPerUnit;
  state.counters["lib_cpu_us"] = c.library.threadCpuUsPerUnit;
  state.counters["bare_proc_cpu_us"] = c.bare.processCpuUsPerUnit;
  state.counters["lib_proc_cpu_us"] = c.library.processCpuUsPerUnit;
}

int PinToOneCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  int cpu = -1;
  if (const char* env = std::getenv("QZ_BENCH_CPU"); env && *env) {
    if (std::string(env) == "none") return -1;
    cpu = std::atoi(env);
  } else {
    // Without QZ_BENCH_CPU, the highest-numbered CPU in the allowed set is chosen; "none" skips
    // pinning.
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &allowed)) cpu = i;
  }
  if (cpu < 0 || cpu >= CPU_SETSIZE) return -1;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // Returns -1 when the affinity cannot be set, leaving the process unpinned.
  return sched_setaffinity(0, sizeof one, &one) == 0 ? cpu : -1;
}

}  // namespace qzbench
