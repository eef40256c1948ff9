// Main of the benchmark programs: pins the process to one CPU before any thread starts (the
// simulator's threads then share it with the caller, so a ping-pong never waits for another
// CPU to wake up), and names the CPU and the load average in the output's context.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "interleave.h"

int main(int argc, char** argv) {
  const int cpu = qzbench::PinToOneCpu();
  benchmark::AddCustomContext("pinned_cpu", cpu >= 0 ? std::to_string(cpu) : "none");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
