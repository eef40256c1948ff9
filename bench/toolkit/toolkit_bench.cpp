// Start-up and idle cost of the resident tray program, with a simulated controller on the
// driver transport (so the monitor thread waits on it) and the notification setting on.
//
// Every repetition starts a new process; the repetitions give median, minimum and maximum.
//
//   QZ_NO_REAL_HID=1 toolkit_bench --benchmark_filter=StartToTrayIcon     (10 starts)
//   QZ_BENCH_IDLE_S=60 toolkit_bench --benchmark_filter=Idle               (3 x 60 s)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "desktop_session.h"
#include "qzsim/simulator.h"

namespace {

using qz::toolkit::testing::Child;
using qz::toolkit::testing::DesktopSession;
using qz::toolkit::testing::shell;

// Searches the X window tree for a window whose name and both class strings are QZToolKit and
// whose size starts with a width of 22; error output is discarded, so without a display nothing is
// found and the caller keeps waiting.
bool trayIconPresent() {
  return shell("xwininfo -root -tree 2>/dev/null").find("\"QZToolKit\": (\"QZToolKit\" \"QZToolKit\")  22x") !=
         std::string::npos;
}

// Shared by both benchmarks; when the desktop session gives a reason to skip, nothing else is
// started and dev stays null, so every user checks skipWhy first.
struct Setup {
  DesktopSession desktop;
  qzsim::Simulator sim;
  qzsim::Device* dev = nullptr;
  Setup() {
    if (!desktop.skipWhy.empty()) return;
    dev = &sim.addDriverObject(qzsim::Controller{}, "QZUKRXM_API0");
    dev->setRecording(false);
    sim.start();
    sim.exportEnvironment();
    // Overwrites any earlier value, and the tray programs spawned later inherit it.
    setenv("QZ_NO_REAL_HID", "1", 1);
    // The configuration is written before any process starts, so every spawned tray program reads
    // the same setting; the spaces in the key are written as %20.
    std::string conf = desktop.dir + "/config/Tarvanel";
    mkdir(conf.c_str(), 0700);
    std::ofstream(conf + "/ToolKit.conf") << "[General]\nToolKit%20Show%20Disable%20Touch%20Message%20Window=1\n";
  }
};

Setup& setup() {
  // Built on the first call only, so both benchmarks run against one desktop session and one
  // simulator.
  static Setup s;
  return s;
}

// CPU time (user + system) of a process in milliseconds.
double cpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold blanks or parentheses, so fields are counted
  // from the last closing one; skipping ") " leaves field 3 first, and an unreadable file yields
  // no ')' and so 0.
  size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields 14 and 15 are user and system time in clock ticks; for example 150 + 50 ticks at 100
  // ticks per second give 2000 ms.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// A field of /proc/<pid>/status in kB ("VmRSS:", "VmHWM:"), as megabytes.
double statusMb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // rfind at position 0 is a prefix test; stod skips the blanks after the name and stops at " kB",
  // so "VmRSS:   20480 kB" gives 20 MB. A missing field gives 0.
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  return 0;
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void StartToTrayIcon(benchmark::State& state) {
  Setup& s = setup();
  if (!s.desktop.skipWhy.empty()) {
    state.SkipWithError(s.desktop.skipWhy.c_str());
    return;
  }
  for (auto _ : state) {
    // Taken before the spawn, so process creation counts in the start-up time.
    auto t0 = std::chrono::steady_clock::now();
    Child c = qz::toolkit::testing::spawn({QZTOOLKIT_PATH}, false, s.desktop.dir + "/bench.log");
    while (!trayIconPresent()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // Read before stop, while the process and its /proc entries still exist.
    state.counters["startup_cpu_ms"] = cpuMs(c.pid);
    state.counters["rss_mb"] = statusMb(c.pid, "VmRSS:");
    // Each repetition stops its process, so the next one measures a fresh start.
    c.stop();
  }
}
BENCHMARK(StartToTrayIcon)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(10)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);

void Idle(benchmark::State& state) {
  Setup& s = setup();
  if (!s.desktop.skipWhy.empty()) {
    state.SkipWithError(s.desktop.skipWhy.c_str());
    return;
  }
  const char* env = getenv("QZ_BENCH_IDLE_S");
  // Without QZ_BENCH_IDLE_S the window is 60 s; atoi gives 0 for text that is not a number.
  const int seconds = env ? atoi(env) : 60;
  for (auto _ : state) {
    // The loops below wait for the icon and then for the simulated device to hold at least two
    // outstanding notifications, before the one-second settle and the measured window.
    Child c = qz::toolkit::testing::spawn({QZTOOLKIT_PATH}, false, s.desktop.dir + "/bench.log");
    while (!trayIconPresent()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    while (s.dev->outstandingNotifications() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up is over
    const double before = cpuMs(c.pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    state.counters["idle_cpu_ms"] = cpuMs(c.pid) - before;
    state.counters["idle_s"] = seconds;
    state.counters["rss_mb"] = statusMb(c.pid, "VmRSS:");
    // VmHWM is the largest resident size since the process started, start-up included.
    state.counters["peak_rss_mb"] = statusMb(c.pid, "VmHWM:");
    c.stop();
  }
}
BENCHMARK(Idle)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);

}  // namespace

BENCHMARK_MAIN();
