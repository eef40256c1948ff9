// qztool test: a station test of one panel. Reads N frames of raw counts, checks every
// node's average against per-node limits and its noise against a limit, lists the failing
// nodes, and writes the result files the line's other tools read.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frames.h"
#include "heatmap_png.h"
#include "input_files.h"
#include "interrupt.h"
#include "output.h"
#include "qz/other.h"
#include "qztool.h"

namespace qztool {
namespace {

// Settings bound by addTestCommand. noiseLimit -1 means no noise check. tolerance is a percentage
// used only with --golden. productGoldenNumber goes into the product golden file's header.
struct Options {
  DeviceChoice choice;
  int frames = 16;
  std::string golden, limits;
  double tolerance = 10;
  double noiseLimit = -1;
  std::string png, junit, stdevFile, rawFile, productFile, productGolden;
  int productGoldenNumber = 0;
};

// A node's allowed range for its average. set marks the nodes that a limits line or golden value
// covers, and only those nodes are checked.
struct Limit {
  double min = -1e18, max = 1e18;
  bool set = false;
};

// Far more than a limits file of 255 x 255 lines of its own takes.
constexpr size_t kMaxLimitsFile = 16u << 20;

// An input file read once (a pipe or FIFO gives its bytes only once, a silent one is given
// up), before the controller is held.
bool readInput(const char* kind, const std::string& path, size_t maxBytes, std::string* text) {
  // Reads the whole file once. larger means it went over maxBytes, which counts as its own error,
  // with the limit shown in MB.
  std::string why;
  bool larger = false;
  if (!readInputOnce(path, maxBytes, text, &larger, &why)) {
    fprintf(stderr, "qztool test: the %s file %s %s\n", kind, terminalText(path).c_str(), why.c_str());
    return false;
  }
  if (larger) {
    fprintf(stderr, "qztool test: the %s file %s is larger than %zu MB\n", kind, terminalText(path).c_str(),
            maxBytes >> 20);
    return false;
  }
  return true;
}

// A limits file: lines "SENSOR,DRIVER,MIN,MAX" ('*' for every sensor or driver line; later
// lines override earlier ones), '#' starts a comment. Sensor and driver count from 0.
bool readLimits(const std::string& text, int rows, int drivers, std::vector<Limit>* out, std::string* why) {
  // Every node starts with no limit. The table has rows * drivers entries, one per mutual node;
  // sectors and the total drive have none.
  std::istringstream in(text);
  out->assign(size_t(rows) * size_t(drivers), Limit{});
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // A trailing CR is stripped so CRLF files parse, then any '#' comment is dropped. Lines left
    // blank are skipped but still counted for messages.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (line.find('\0') != std::string::npos)
      return (*why = "line " + std::to_string(number) + " holds a NUL byte"), false;
    std::vector<std::string> f;
    std::stringstream ss(line);
    // Fields are split on commas and trimmed of spaces and tabs, so "0, *, 2700 ,3300" gives four
    // fields.
    for (std::string item; std::getline(ss, item, ',');) {
      item.erase(0, item.find_first_not_of(" \t"));
      item.erase(item.find_last_not_of(" \t") + 1);
      f.push_back(item);
    }
    auto bad = [&](const std::string& what) {
      *why = "line " + std::to_string(number) + ": " + what + " (lines are SENSOR,DRIVER,MIN,MAX; * for all)";
      return false;
    };
    if (f.size() != 4) return bad("4 fields expected");
    // "*" becomes -1, which matches every line; anything else must be a whole number 0..count-1
    // with nothing after it.
    auto index = [&](const std::string& t, int count, int* v) {
      if (t == "*") {
        *v = -1;
        return true;
      }
      char* end = nullptr;
      long n = strtol(t.c_str(), &end, 10);
      if (t.empty() || *end || n < 0 || n >= count) return false;
      *v = int(n);
      return true;
    };
    int s = 0, d = 0;
    if (!index(f[0], rows, &s)) return bad("sensor '" + f[0] + "' is not * or 0.." + std::to_string(rows - 1));
    if (!index(f[1], drivers, &d)) return bad("driver '" + f[1] + "' is not * or 0.." + std::to_string(drivers - 1));
    char* e1 = nullptr;
    char* e2 = nullptr;
    // Each of MIN and MAX must be a finite number with nothing after it, so "2700x" and "inf"
    // fail; MIN may equal MAX.
    double lo = strtod(f[2].c_str(), &e1), hi = strtod(f[3].c_str(), &e2);
    if (f[2].empty() || f[3].empty() || *e1 || *e2 || !std::isfinite(lo) || !std::isfinite(hi) || lo > hi)
      return bad("MIN and MAX must be numbers with MIN <= MAX");
    for (int r = 0; r < rows; ++r)
      for (int j = 0; j < drivers; ++j)
        if ((s < 0 || s == r) && (d < 0 || d == j)) (*out)[size_t(r) * size_t(drivers) + size_t(j)] = {lo, hi, true};
  }
  return true;
}

// Limits from a diagnostic golden sample: golden value +- tolerance percent. The file's
// table holds S x (D - 1) values, compared with the first values of the frame in order.
bool goldenLimits(const std::string& text, int rows, int drivers, double tolerance, std::vector<Limit>* out,
                  std::string* why) {
  TestRecord rec{};
  // Frees the golden values on every return path from this function, the failed parse included.
  struct Owned {
    TestRecord& r;
    ~Owned() { free(r.golden.mutualValues); }
  } owned{rec};
  if (!takeDiagnosticGolden(text, &rec, why)) {
    *why = "is not a sound diagnostic golden sample file: " + *why;
    return false;
  }
  const int s = rec.fwInfo.sensorPinNumber, d = rec.fwInfo.driverPinNumber;
  // The golden file must have the same numbers of sensor and driver lines as the panel.
  if (s != rows || d != drivers) {
    *why = "is for a panel of " + std::to_string(s) + " x " + std::to_string(d) + " lines, this one has " +
           std::to_string(rows) + " x " + std::to_string(drivers);
    return false;
  }
  out->assign(size_t(rows) * size_t(drivers), Limit{});
  // Fills the first count entries of the flat limits table in order from the golden values; the
  // rest stay unset.
  const int count = s * (d - 1);
  for (int i = 0; i < count; ++i) {
    // Tolerance is a percentage of the value's magnitude: golden 3000 at 10 gives 2700..3300. fabs
    // keeps MIN below MAX for a negative value.
    const double g = rec.golden.mutualValues[i], delta = std::fabs(g) * tolerance / 100.0;
    (*out)[size_t(i)] = {g - delta, g + delta, true};
  }
  return true;
}

// Prepares text for the JUnit XML: <, >, & and " are escaped, and control characters below 0x20
// other than newline and tab become spaces.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char ch : utf8Text(s)) {
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20 && ch != '\n' && ch != '\t') out += ' ';
        else out += ch;
    }
  }
  return out;
}

// One failed check of one node: the measured value and the range it broke, which is 0..limit for
// noise.
struct Failure {
  int sensor, driver;
  std::string check;  // "limits" or "noise"
  double value, lo, hi;
};

// Reads the inputs, accumulates frames, checks each mutual node, then writes the result files
// after the reader is restored. Any file or print failure turns a pass into kFailure.
int run(const Options& o) {
  // At least one check must be asked for.
  if (o.golden.empty() && o.limits.empty() && o.noiseLimit < 0) {
    fprintf(stderr, "qztool test: nothing to test: give --limits FILE, --golden FILE or --noise-limit N\n");
    return kUsage;
  }
  std::string limitsText, goldenText;
  // Both input files are read before the controller is opened.
  if (!o.limits.empty() && !readInput("limits", o.limits, kMaxLimitsFile, &limitsText)) return kBadFile;
  if (!o.golden.empty() && !readInput("golden", o.golden, kMaxGoldenFile, &goldenText)) return kBadFile;
  Controller c;
  if (int rc = openController(o.choice, "test", &c)) return rc;
  FrameReader reader;
  std::string step;
  if (!reader.open(c.handle, &step)) return commandFailed(c, "test", step);
  const Grid& shape = reader.shape();
  const int rows = shape.rows, drivers = shape.drivers, width = shape.width();

  std::vector<Limit> limits;
  std::string why;
  // Limits can be parsed only once the panel's shape is known. The option group allows at most one
  // of --limits and --golden, so at most one of them fills limits.
  if (!o.limits.empty() && !readLimits(limitsText, rows, drivers, &limits, &why)) {
    fprintf(stderr, "qztool test: the limits file %s %s\n", terminalText(o.limits).c_str(), why.c_str());
    return kBadFile;
  }
  if (!o.golden.empty() && !goldenLimits(goldenText, rows, drivers, o.tolerance, &limits, &why)) {
    fprintf(stderr, "qztool test: the golden file %s %s\n", terminalText(o.golden).c_str(), why.c_str());
    return kBadFile;
  }

  // Per value of the grid: sum, sum of squares, minimum, maximum over the frames.
  const size_t n = size_t(rows) * size_t(width);
  std::vector<double> sum(n, 0), sq(n, 0);
  // lo and hi start at the int32_t extremes, so the first frame's values replace them.
  std::vector<int32_t> lo(n, INT32_MAX), hi(n, INT32_MIN);
  Grid g = shape;
  catchInterrupts();
  int read = 0;
  {
    Progress progress("reading frames", o.frames);
    // A failed read restores the reader before the error is reported; a read that fails under a
    // signal just leaves the loop.
    for (; read < o.frames && !interrupted(); ++read) {
      if (!reader.read(FrameKind::Raw, 0, &g)) {
        if (interrupted()) break;
        reader.restore();
        return commandFailed(c, "test", "reading frame " + std::to_string(read + 1));
      }
      for (size_t i = 0; i < n; ++i) {
        const double v = g.values[i];
        sum[i] += v;
        sq[i] += v * v;
        lo[i] = std::min(lo[i], g.values[i]);
        hi[i] = std::max(hi[i], g.values[i]);
      }
      progress.step();
    }
  }
  reader.restore();
  // An interrupted test writes no result file and prints nothing on standard output.
  if (interrupted()) {
    fprintf(stderr, "qztool test: %s after %d of %d frames; no result written\n", interruptWord(), read, o.frames);
    return interruptExit();
  }

  std::vector<double> avg(n), sd(n);
  for (size_t i = 0; i < n; ++i) {
    // read is at least 1 here, since frames is at least 1 and an interrupted run has already
    // returned. Variance is the mean of squares less the squared mean, clamped at 0 against
    // rounding: frames of 10 and 12 give 122 - 121 = 1, a deviation of 1.
    avg[i] = sum[i] / read;
    sd[i] = std::sqrt(std::max(0.0, sq[i] / read - avg[i] * avg[i]));  // population deviation of the frames
  }
  std::vector<Failure> failures;
  std::vector<bool> marks(n, false);
  for (int r = 0; r < rows; ++r)
    for (int j = 0; j < drivers; ++j) {
      // gi indexes grid rows of width values, and li indexes limits rows of drivers values. With
      // width 23 and 20 drivers, sensor 1 and driver 3 give gi 26 and li 23.
      const size_t gi = size_t(r) * size_t(width) + size_t(j), li = size_t(r) * size_t(drivers) + size_t(j);
      if (!limits.empty() && limits[li].set && (avg[gi] < limits[li].min || avg[gi] > limits[li].max)) {
        failures.push_back({r, j, "limits", avg[gi], limits[li].min, limits[li].max});
        marks[gi] = true;
      }
      // A node can fail both checks and then appears twice in failures.
      if (o.noiseLimit >= 0 && sd[gi] > o.noiseLimit) {
        failures.push_back({r, j, "noise", sd[gi], 0, o.noiseLimit});
        marks[gi] = true;
      }
    }
  const bool pass = failures.empty();
  // rc starts from the checks' result; a failing output below can still change it to kFailure.
  int rc = pass ? kOk : kFailure;

  // The average frame, for the picture and the result files.
  Grid average = shape;
  // Averages are rounded to whole counts for the picture.
  for (size_t i = 0; i < n; ++i) average.values[i] = int32_t(std::lround(avg[i]));

  if (!o.png.empty()) {
    HeatmapOptions ho;
    // Failing nodes are marked on the picture.
    ho.marks = marks;
    if (!writeHeatmapPng(o.png, average, ho, &why)) {
      fprintf(stderr, "qztool test: the picture %s %s\n", o.png.c_str(), why.c_str());
      rc = kFailure;
    }
  }
  FWVersionInfo version{};
  // If the firmware version cannot be read, the records that take it keep their zeroed default.
  const bool haveVersion = GetFWVersion(c.handle, &version);
  const PinNumberInfo& pins = reader.pins();
  if (!o.stdevFile.empty()) {
    // Groups as the statistics file lays them out: mutual row by row, sector row by row, total drive.
    struct Columns {
      std::vector<int32_t> max, min;
      std::vector<double> avg, sd;
    } mutual, sector, total;
    auto take = [&](Columns* col, size_t i) {
      col->max.push_back(hi[i]);
      col->min.push_back(lo[i]);
      col->avg.push_back(avg[i]);
      col->sd.push_back(sd[i]);
    };
    for (int r = 0; r < rows; ++r) {
      for (int j = 0; j < drivers; ++j) take(&mutual, size_t(r) * size_t(width) + size_t(j));
      for (int k = 0; k < shape.sectors; ++k) take(&sector, size_t(r) * size_t(width) + size_t(drivers + k));
      if (shape.totals) take(&total, size_t(r) * size_t(width) + size_t(width - 1));
    }
    // When the controller sends no sector or total-drive values, the groups are still full size
    // and filled with zeros: sectorCount values per sensor line for sectors, one per line for the
    // total drive.
    for (Columns* col : {&sector, &total}) {  // groups the controller leaves out are written as zeros
      const size_t want = col == &sector ? size_t(rows) * size_t(pins.sectorCount) : size_t(rows);
      col->max.resize(want, 0);
      col->min.resize(want, 0);
      col->avg.resize(want, 0);
      col->sd.resize(want, 0);
    }
    // Hands the group's arrays to the library with the average, largest and smallest deviation. An
    // empty group keeps zeros, and the arrays live in this block past the WriteSTDEVResult call.
    auto group = [](Columns& col) {
      StdevGroup gr{col.max.data(), col.min.data(), col.avg.data(), col.sd.data(), 0, 0, 0};
      if (!col.sd.empty()) {
        double s = 0, mx = col.sd[0], mn = col.sd[0];
        for (double v : col.sd) {
          s += v;
          mx = std::max(mx, v);
          mn = std::min(mn, v);
        }
        gr.summaryAverage = s / double(col.sd.size());
        gr.summaryMax = mx;
        gr.summaryMin = mn;
      }
      return gr;
    };
    StdevRecord rec{};
    rec.testCount = read;
    if (haveVersion) rec.fwVersion = version;
    rec.pins = pins;
    rec.totalDrive = group(total);
    rec.mutual = group(mutual);
    rec.sector = group(sector);
    if (!WriteSTDEVResult(o.stdevFile.c_str(), &rec)) {
      fprintf(stderr, "qztool test: cannot append the statistics to %s\n", o.stdevFile.c_str());
      rc = kFailure;
    }
  }
  if (!o.rawFile.empty() && !WriteRawCount(o.rawFile.c_str(), &pins, &reader.rawBuffer())) {
    fprintf(stderr, "qztool test: cannot append the raw counts to %s\n", o.rawFile.c_str());
    rc = kFailure;
  }
  if (!o.productFile.empty()) {
    // The production file continues its serial numbers; a station's first run starts it.
    int fd = open(o.productFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
    // The open with O_CREAT makes an empty production file when none exists, and O_NOFOLLOW keeps
    // a symbolic link at that name from being followed. A failed open is ignored here.
    if (fd >= 0) close(fd);
    std::vector<uint16_t> values(size_t(rows) * size_t(drivers)), golden(values.size());
    std::vector<uint8_t> valueMarks(values.size());
    for (int r = 0; r < rows; ++r)
      for (int j = 0; j < drivers; ++j) {
        const size_t gi = size_t(r) * size_t(width) + size_t(j), li = size_t(r) * size_t(drivers) + size_t(j);
        // Averages are rounded and clamped to 0..65535 for the record's 16-bit values; the same
        // values also fill the record's golden frame.
        values[li] = uint16_t(std::clamp<long>(std::lround(avg[gi]), 0, 65535));
        golden[li] = values[li];
        valueMarks[li] = marks[gi] ? 1 : 0;
      }
    TestRecord rec{};
    if (haveVersion) rec.fwVersion = version;
    GetFWInfo(c.handle, &rec.fwInfo);
    // The panel's shape replaces what GetFWInfo reported.
    rec.fwInfo.sensorPinNumber = rows;
    rec.fwInfo.driverPinNumber = drivers;
    rec.testFrame.mutualValues = values.data();
    rec.testFrame.mutualValueCount = int32_t(values.size());
    rec.golden.mutualValues = golden.data();
    rec.golden.mutualValueCount = int32_t(golden.size());
    rec.valueMarks = valueMarks.data();
    rec.result = pass ? 0 : 1;
    // The product golden file is written only when a path is given, with the header number from
    // the options.
    rec.flags = o.productGolden.empty() ? 0 : QZ_TEST_WRITE_PRODUCT_GOLDEN;
    rec.goldenHeaderNumber = o.productGoldenNumber;
    if (!WriteProductTestResult(o.productFile.c_str(), o.productGolden.empty() ? "" : o.productGolden.c_str(),
                                &rec)) {
      fprintf(stderr, "qztool test: cannot append the production result to %s%s\n", o.productFile.c_str(),
              o.productGolden.empty() ? "" : (" or write " + o.productGolden).c_str());
      rc = kFailure;
    }
  }

  const std::string who = terminalText(c.model) + " (" + terminalText(c.path) + ")";
  if (o.choice.json) {
    Json list = Json::array();
    // Each value is rounded to two decimals.
    for (const auto& f : failures)
      list.push_back({{"sensor", f.sensor}, {"driver", f.driver}, {"check", f.check},
                      {"value", std::round(f.value * 100) / 100}, {"min", f.lo}, {"max", f.hi}});
    Json j = {{"schemaVersion", 1},       {"model", utf8Text(c.model)}, {"path", utf8Text(c.path)},
              {"frames", read},    {"sensors", rows},            {"drivers", drivers},
              {"pass", pass},      {"failures", list}};
    // A failure to print the JSON makes the run fail.
    if (!printJson(j)) rc = kFailure;
  } else {
    for (const auto& f : failures) {
      if (f.check == "limits")
        printf("FAIL s%d d%d: average %.1f outside %g..%g\n", f.sensor, f.driver, f.value, f.lo, f.hi);
      else
        printf("FAIL s%d d%d: noise %.2f above %g\n", f.sensor, f.driver, f.value, f.hi);
    }
    printf("%s: %s, %d nodes over %d frames, %zu failing\n", pass ? "PASS" : "FAIL", who.c_str(), rows * drivers,
           read, failures.size());
  }

  if (!o.junit.empty()) {
    // Builds one test case per check: an empty element when no node failed, else a failure whose
    // message counts the nodes (three failing nodes give "3 nodes") and whose text lists them one
    // per line.
    auto cases = [&](const char* check, const char* name) {
      std::string body, text;
      int count = 0;
      for (const auto& f : failures)
        if (f.check == check) {
          ++count;
          char line[128];
          snprintf(line, sizeof line, "s%d d%d: %.2f outside %g..%g\n", f.sensor, f.driver, f.value, f.lo, f.hi);
          text += line;
        }
      body = "    <testcase classname=\"qztool.test\" name=\"" + std::string(name) + "\"";
      if (count == 0) return body + "/>\n";
      return body + ">\n      <failure message=\"" + std::to_string(count) + " nodes\">" + xmlEscape(text) +
             "</failure>\n    </testcase>\n";
    };
    int failedCases = 0;
    // Counts the checks with at least one failing node, 0 to 2, for the suite's failures
    // attribute.
    for (const char* check : {"limits", "noise"})
      failedCases += std::any_of(failures.begin(), failures.end(), [&](const Failure& f) { return f.check == check; });
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n  <testsuite name=\"" +
                      xmlEscape(c.model + " " + c.path) + "\" tests=\"2\" failures=\"" + std::to_string(failedCases) +
                      "\">\n" + cases("limits", "raw-count limits") + cases("noise", "noise") +
                      "  </testsuite>\n</testsuites>\n";
    // The report is written whole and replaces any earlier file; a failed flush is reported.
    std::ofstream out(o.junit, std::ios::binary | std::ios::trunc);
    out << xml;
    if (!out.flush()) {
      fprintf(stderr, "qztool test: cannot write %s\n", o.junit.c_str());
      rc = kFailure;
    }
  }
  return rc;
}

}  // namespace

// Registers test. The limits group allows at most one of --limits and --golden, and --frames is
// bounded to 1..100000, so averages always rest on at least one frame.
void addTestCommand(CLI::App& app, int* exitCode) {
  auto* cmd = app.add_subcommand("test", "Station test: every node within its limits, noise within a limit");
  auto* o = optionStorage<Options>();
  addDeviceOptions(cmd, &o->choice);
  cmd->add_option("--frames", o->frames, "raw-count frames to average and take the noise of (default 16)")
      ->check(CLI::Range(1, 100000));
  auto* src = cmd->add_option_group("limits");
  src->add_option("--limits", o->limits, "limits file: lines SENSOR,DRIVER,MIN,MAX ('*' for all; later lines win)");
  src->add_option("--golden", o->golden, "diagnostic golden sample file: each node within --tolerance of it");
  src->require_option(0, 1);
  cmd->add_option("--tolerance", o->tolerance, "percent around the golden values (default 10)")
      ->check(finiteNumber(0, 1000, false, "percent"));
  cmd->add_option("--noise-limit", o->noiseLimit, "largest standard deviation of a node over the frames")
      ->check(finiteNumber(0, 1e9, false, "counts"));
  cmd->add_option("--png", o->png, "heat map of the average frame, failing nodes crossed out");
  cmd->add_option("--stdev-file", o->stdevFile, "append the noise statistics report (STDEV, Avg, Max, Min tables)");
  cmd->add_option("--raw-file", o->rawFile, "append the last frame as a \"[Raw]\" section");
  cmd->add_option("--product-file", o->productFile,
                  "append the production result (Big5, with the next serial number); created when missing");
  cmd->add_option("--product-golden", o->productGolden, "after a pass, write the product golden file here");
  cmd->add_option("--product-golden-number", o->productGoldenNumber, "header number of that file (default 0)");
  cmd->add_option("--junit", o->junit, "write a JUnit XML report (one case for the limits, one for the noise)");
  cmd->add_flag("--json", o->choice.json, "print the result as JSON");
  cmd->footer(
      "Exit 0 when every node passes, 1 when one fails (or a result file could not be written).\n"
      "Each node's average over the frames is checked against its limits, its population standard\n"
      "deviation against --noise-limit. Sensor and driver lines count from 0 (s3 d5).\n"
      "JSON: {\"schemaVersion\":1,\"model\",\"path\",\"frames\",\"sensors\",\"drivers\",\"pass\":bool,\n"
      "  \"failures\":[{\"sensor\",\"driver\",\"check\":\"limits\"|\"noise\",\"value\",\"min\",\"max\"}...]}\n"
      "Example limits file:\n"
      "  *,*,2800,3300     # every node\n"
      "  0,*,2700,3300     # sensor line 0 sits lower");
  cmd->callback([o, exitCode] { *exitCode = run(*o); });
}

}  // namespace qztool
