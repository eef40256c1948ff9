// qztool golden write|read|show: golden sample files, the sensor values of a known-good
// panel that test tools compare panels with. `write` takes a frame from the controller into
// a diagnostic golden sample file, `read` compares the controller's present frame with one,
// `show` prints a diagnostic or product golden sample file.
//
// The library reads and writes the files; this command checks their shape first, because
// the reader takes a cut or damaged table silently (missing values read as 0), and a test
// against such a sample would fail good panels.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "file_checks.h"
#include "input_files.h"
#include "interrupt.h"
#include "output.h"
#include "qz/other.h"
#include "qztool.h"

namespace qztool {
namespace {

// One Options serves all three subcommands; each fills only its own fields, and the rest keep
// these defaults of one frame and 10 percent.
struct Options {
  DeviceChoice choice;
  std::string file;
  bool baseline = false;
  int frames = 1;
  double tolerance = 10;
  std::string product;  // "SxD": show FILE as a product golden sample file
};

// A version text without the blanks at its end: the file keeps none (its reader drops them),
// while the controller's text may end with one.
std::string trimmed(const char* text) {
  // For example "V1.2 " becomes "V1.2", so a version read back from the file and one from the
  // controller compare equal.
  std::string s(text);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// Returns kBadFile so callers can pass its result straight back as the exit code.
int badFile(const char* cmd, const std::string& file, const char* kind, const std::string& why) {
  fprintf(stderr, "qztool %s: %s is not a sound %s golden sample file: %s\n", cmd, terminalText(file).c_str(), kind,
          why.c_str());
  return kBadFile;
}

// A read record: the reader frees and allocates the golden values with free()/malloc().
struct GoldenRecord {
  // Zero-initialised, so mutualValues starts null and the destructor's free does nothing when the
  // reader never allocated; copying is deleted so the buffer is freed once.
  TestRecord rec{};
  GoldenRecord() = default;
  GoldenRecord(const GoldenRecord&) = delete;
  GoldenRecord& operator=(const GoldenRecord&) = delete;
  ~GoldenRecord() { free(rec.golden.mutualValues); }
};

// The file read once, checked, and read by the data files library from a private copy of
// the same bytes; what the library took must be what the check found.
int readOnce(const char* cmd, const std::string& file, const char* kind, std::string* bytes) {
  std::string why;
  bool larger = false;
  // readInputOnce fills bytes with at most kMaxGoldenFile bytes and sets larger when the file
  // holds more; a read failure comes back with its own reason in why.
  if (!readInputOnce(file, kMaxGoldenFile, bytes, &larger, &why)) {
    fprintf(stderr, "qztool %s: the golden sample file %s %s\n", cmd, terminalText(file).c_str(), why.c_str());
    return kBadFile;
  }
  // The limit is shown in whole megabytes: shifting right by 20 divides by 1048576.
  if (larger) return badFile(cmd, file, kind, "it is larger than " + std::to_string(kMaxGoldenFile >> 20) + " MB");
  return kOk;
}

int takeDiagnostic(const char* cmd, const std::string& file, const std::string& text, GoldenRecord* g) {
  std::string why;
  // takeDiagnosticGolden checks the text and fills the record; on failure why names what is wrong.
  if (!takeDiagnosticGolden(text, &g->rec, &why)) return badFile(cmd, file, "diagnostic", why);
  return kOk;
}

int loadDiagnostic(const char* cmd, const std::string& file, GoldenRecord* g) {
  std::string text;
  // A nonzero code from reading ends here, so a file that is too large or unreadable is never
  // parsed.
  if (int rc = readOnce(cmd, file, "diagnostic", &text)) return rc;
  return takeDiagnostic(cmd, file, text, g);
}

// Frames of the controller's mutual values, averaged. Each frame is one unit: Ctrl+C or
// SIGTERM lets it finish and stops before the next; *taken says how many were averaged.
int readFrame(const Controller& c, const char* cmd, const Options& o, PinNumberInfo* pins, std::vector<uint16_t>* out,
              int* taken) {
  RawCountBuffer buf{};
  // The pin counts give the frame's shape S x D; the buffer sizes come from a separate query.
  if (!GetPinNumber(c.handle, pins)) return commandFailed(c, cmd, "reading the pin counts");
  if (!GetRawCountBufferSize(c.handle, &buf)) return commandFailed(c, cmd, "sizing the frame");
  const int count = pins->sensorCount * pins->driverCount;
  // Each buffer takes the larger of the reported count and S x D (or 0) plus one spare value, so
  // none is empty even when the controller reports no values.
  std::vector<uint16_t> mutual(size_t(std::max(buf.mutualValueCount, count)) + 1, 0);
  std::vector<uint16_t> sector(size_t(std::max(buf.sectorValueCount, 0)) + 1, 0);
  std::vector<uint16_t> total(size_t(std::max(buf.totalDriveValueCount, 0)) + 1, 0);
  buf.mutualValues = mutual.data();
  buf.sectorValues = sector.data();
  buf.totalDriveValues = total.data();
  // Sums are doubles, so up to 1000 frames of 16-bit values add up without overflow.
  std::vector<double> sum(size_t(count), 0);
  int rc = kOk;
  *taken = 0;
  {
    // Only a run of several frames gives Progress a total; a single frame passes 0.
    Progress progress("reading frames", o.frames > 1 ? o.frames : 0);
    // The loop ends at o.frames, at the first failed read, or before the next frame once an
    // interrupt has arrived.
    for (int i = 0; i < o.frames && rc == kOk && !interrupted(); ++i) {
      HoldInterrupts hold;
      // --baseline reads the baseline instead of the raw counts into the same buffer; only the
      // first S x D mutual values are summed.
      if (!(o.baseline ? GetBaseLine(c.handle, pins, &buf) : GetRawCount(c.handle, pins, &buf))) {
        rc = commandFailed(c, cmd, "reading frame " + std::to_string(i + 1));
        break;
      }
      for (int k = 0; k < count; ++k) sum[size_t(k)] += mutual[size_t(k)];
      ++*taken;
      progress.step();
    }
  }
  {
    // Runs after a failure or an interrupt too, and holds interrupts so the mode is restored
    // before the command can stop.
    HoldInterrupts hold;
    EnableDiagMode(c.handle, 0);  // raw counts selected, out of the diagnostic mode, as found
  }
  // A read error is returned only after the mode is restored.
  if (rc != kOk) return rc;
  out->assign(size_t(count), 0);
  // With no complete frame out stays S x D zeros; callers check taken.
  if (*taken == 0) return kOk;
  // The mean is rounded to nearest, halves away from zero: 100 and 101 over two frames give 100.5,
  // stored as 101.
  for (int k = 0; k < count; ++k) (*out)[size_t(k)] = uint16_t(std::lround(sum[size_t(k)] / *taken));
  return kOk;
}

int runWrite(const Options& o) {
  const char* cmd = "golden write";
  // The library would create a missing directory; a typing error should not.
  const size_t slash = o.file.rfind('/');
  struct stat st;
  if (slash != std::string::npos && slash > 0 &&
      (stat(o.file.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    fprintf(stderr, "qztool %s: the directory of %s does not exist (it is not created); nothing was written\n", cmd,
            terminalText(o.file).c_str());
    return kFailure;
  }
  // Interrupt handling is set before the controller is opened, so Ctrl+C during the frames lets
  // the current one finish.
  catchInterrupts();
  Controller c;
  if (int rc = openController(o.choice, cmd, &c)) return rc;
  TestRecord rec{};
  // Firmware version and panel information go into the file's keys; either read failing ends the
  // command before any frame is taken.
  if (!GetFWVersion(c.handle, &rec.fwVersion)) return commandFailed(c, cmd, "reading the firmware version");
  if (!GetFWInfo(c.handle, &rec.fwInfo)) return commandFailed(c, cmd, "reading the panel information");
  PinNumberInfo pins{};
  std::vector<uint16_t> sample;
  int taken = 0;
  if (int rc = readFrame(c, cmd, o, &pins, &sample, &taken)) return rc;
  // Interrupted before the first frame finished: the file is left untouched.
  if (taken == 0) {
    fprintf(stderr, "qztool %s: %s before a frame was complete; nothing was written\n", cmd, interruptWord());
    return interruptExit();
  }
  const int s = pins.sensorCount, d = pins.driverCount;
  rec.fwInfo.sensorPinNumber = s;  // the frame's shape decides the table's
  rec.fwInfo.driverPinNumber = d;
  std::vector<uint16_t> golden(sample.size() + 1, 0);
  // A spare zero after the frame's values, added before data() is taken so the pointer stays
  // valid; the count stays S x D.
  sample.push_back(0);
  rec.sampleFrame.mutualValues = sample.data();
  rec.sampleFrame.mutualValueCount = s * d;
  rec.golden.mutualValues = golden.data();
  if (!WriteDiagnoseGoldenSampleFile(o.file.c_str(), &rec)) {
    fprintf(stderr, "qztool %s: cannot write %s\n", cmd, terminalText(o.file).c_str());
    return kFailure;
  }
  // The table holds S x (D - 1) values, so a 40 x 30 frame keeps 1160 of its 1200; max keeps the
  // figure at 0 when D is 0.
  printf("golden sample of %s written to %s: %d sensor x %d driver lines, %s%s; the table keeps the first %d of "
         "the %d values\n", terminalText(c.model).c_str(), terminalText(o.file).c_str(), s, d,
         o.baseline ? "baseline" : "raw counts",
         taken > 1 ? (", mean of " + std::to_string(taken) + " frames").c_str() : "", s * std::max(d - 1, 0), s * d);
  // An interrupt after some frames still leaves the file written with the mean of the complete
  // ones, then exits with the interrupt code.
  if (interrupted()) {
    fprintf(stderr, "qztool %s: %s after %d of %d frames; the file holds the mean of the %d complete frame%s\n", cmd,
            interruptWord(), taken, o.frames, taken, taken == 1 ? "" : "s");
    return interruptExit();
  }
  return kOk;
}

int runRead(const Options& o) {
  // The file is read and checked before the controller is opened, so a damaged file ends with
  // kBadFile without touching the device.
  GoldenRecord g;
  if (int rc = loadDiagnostic("golden read", o.file, &g)) return rc;
  Controller c;
  if (int rc = openController(o.choice, "golden read", &c)) return rc;
  PinNumberInfo pins{};
  std::vector<uint16_t> now;
  int taken = 0;
  if (int rc = readFrame(c, "golden read", o, &pins, &now, &taken)) return rc;
  const int s = g.rec.fwInfo.sensorPinNumber, d = g.rec.fwInfo.driverPinNumber;
  // A file made for a panel of another shape is refused before any comparison.
  if (s != pins.sensorCount || d != pins.driverCount) {
    fprintf(stderr, "qztool golden read: %s holds the golden sample of a %d x %d panel, but %s (%s) has %d sensor x %d "
            "driver lines\n", o.file.c_str(), s, d, c.model.c_str(), c.path.c_str(), pins.sensorCount,
            pins.driverCount);
    return kBadFile;
  }
  // The file's table holds the frame's first S x (D - 1) values, in order.
  const int compared = s * (d - 1);
  struct Off {
    int index;
    unsigned golden, value;
    double percent;
  };
  std::vector<Off> off;
  double worst = 0;
  for (int k = 0; k < compared; ++k) {
    const unsigned gv = g.rec.golden.mutualValues[k], v = now[size_t(k)];
    // Difference in percent of the golden value, with a golden 0 divided as 1: golden 200, now 230
    // gives +15 %, outside the default 10; golden 0, now 5 gives +500 %.
    const double pct = 100.0 * (double(v) - gv) / std::max(1u, gv);
    // worst keeps the largest absolute difference, also when it is within the tolerance.
    worst = std::max(worst, std::fabs(pct));
    if (std::fabs(pct) > o.tolerance) off.push_back({k, gv, v, pct});
  }
  FWVersionInfo ver{};
  // A failed version read is not an error: the JSON then carries null firmware and the note below
  // is skipped.
  const bool haveVersion = GetFWVersion(c.handle, &ver);
  if (o.choice.json) {
    Json outside = Json::array();
    // Percent is rounded to two decimals, so 15.456 becomes 15.46.
    for (const Off& x : off)
      outside.push_back({{"index", x.index}, {"sensor", x.index / d}, {"driver", x.index % d}, {"golden", x.golden},
                         {"value", x.value}, {"percent", std::round(x.percent * 100) / 100}});
    Json j = {{"schema", 1},
              {"file", utf8Text(o.file)},
              {"model", utf8Text(c.model)},
              {"path", utf8Text(c.path)},
              {"sensors", s},
              {"drivers", d},
              {"compared", compared},
              {"tolerancePercent", o.tolerance},
              {"maxPercent", std::round(worst * 100) / 100},
              {"sampleFirmware", utf8Text(trimmed(g.rec.fwVersion.masterVersion))},
              {"firmware", haveVersion ? Json(utf8Text(trimmed(ver.masterVersion))) : Json(nullptr)},
              {"outside", outside}};
    // A failing printJson turns into kFailure.
    if (!printJson(j)) return kFailure;
  } else {
    // Versions are compared without trailing blanks, and only when the controller's is known.
    if (haveVersion && trimmed(ver.masterVersion) != trimmed(g.rec.fwVersion.masterVersion))
      printf("note: the sample was taken with firmware \"%s\"; %s runs \"%s\"\n",
             terminalText(g.rec.fwVersion.masterVersion).c_str(), terminalText(c.model).c_str(),
             terminalText(ver.masterVersion).c_str());
    for (const Off& x : off)
      printf("value %d (sensor %d, driver %d): golden %u, now %u (%+.1f%%)\n", x.index, x.index / d, x.index % d,
             x.golden, x.value, x.percent);
    printf("%d of %d values within %g%% of the golden sample (largest difference %.1f%%); the last %d values of the "
           "frame are not in the file\n", compared - int(off.size()), compared, o.tolerance, worst, s * d - compared);
  }
  // kFailure when any compared value is outside the tolerance, else kOk.
  return off.empty() ? kOk : kFailure;
}

int runShow(const Options& o) {
  const char* cmd = "golden show";
  std::string text, why;
  int s = 0, d = 0;
  if (!o.product.empty()) {
    char x = 0, rest = 0;
    // Exactly three conversions accept the text: "12x16" gives 3, "12x16a" gives 4 and is refused,
    // and "12-16" fails the x test.
    if (sscanf(o.product.c_str(), "%d%c%d%c", &s, &x, &d, &rest) != 3 || (x != 'x' && x != 'X') || s < 1 ||
        s > QZ_MAX_PIN_COUNT || d < 1 || d > QZ_MAX_PIN_COUNT) {
      fprintf(stderr, "qztool %s: --product wants SENSORSxDRIVERS, each 1 to 255, as in 12x16\n", cmd);
      return kUsage;
    }
  }
  // The product kind is read with the same size limit; its shape comes only from --product.
  if (int rc = readOnce(cmd, o.file, o.product.empty() ? "diagnostic" : "product", &text)) return rc;
  if (!o.product.empty()) {
    ProductGolden checked;
    // checkProductGolden parses the text for S x D values and a header number; the long product
    // keeps S x D from overflowing int.
    if (!checkProductGolden(text, long(s) * d, &checked, &why)) return badFile(cmd, o.file, "product", why);
    std::vector<uint16_t> values(size_t(s) * d + 1, 0);
    TestRecord rec{};
    rec.fwInfo.sensorPinNumber = s;
    rec.fwInfo.driverPinNumber = d;
    rec.golden.mutualValues = values.data();
    rec.golden.mutualValueCount = s * d;
    // The library reads a private copy made from the bytes that were checked, so a change to the
    // file in between cannot slip past the check.
    PrivateCopy copy;
    if (!copy.create(text, "", &why)) return badFile(cmd, o.file, "product", why);
    if (!ReadProductGoldenSampleFile(copy.path().c_str(), &rec))
      return badFile(cmd, o.file, "product", "the data files library did not take it");
    // The library's header and every value must match what the check parsed; otherwise the file is
    // refused.
    if (rec.goldenHeaderNumber != checked.header ||
        !std::equal(checked.values.begin(), checked.values.end(), values.begin()))
      return badFile(cmd, o.file, "product", "the data files library reads it differently than its text says");
    if (o.choice.json) {
      Json rows = Json::array();
      for (int r = 0; r < s; ++r)
        rows.push_back(std::vector<uint16_t>(values.begin() + long(r) * d, values.begin() + long(r + 1) * d));
      Json j = {{"schema", 1}, {"kind", "product"}, {"file", utf8Text(o.file)}, {"header", rec.goldenHeaderNumber},
                {"sensors", s}, {"drivers", d}, {"values", rows}};
      return printJson(j) ? kOk : kFailure;
    }
    printf("product golden sample %s\nheader number: %d\n%d sensor x %d driver lines:\n", terminalText(o.file).c_str(),
           rec.goldenHeaderNumber, s, d);
    for (int r = 0; r < s; ++r) {
      for (int k = 0; k < d; ++k) printf(" %5u", values[size_t(r) * d + k]);
      printf("\n");
    }
    return kOk;
  }
  // A diagnostic file needs the [Golden Sample] line; the hint covers a product file given without
  // --product.
  if (text.find("[Golden Sample]") == std::string::npos)
    return badFile(cmd, o.file, "diagnostic",
                   "it has no [Golden Sample] line (for a product golden sample file give --product SxD)");
  GoldenRecord g;
  if (int rc = takeDiagnostic(cmd, o.file, text, &g)) return rc;
  const TestRecord& r = g.rec;
  s = r.fwInfo.sensorPinNumber;
  d = r.fwInfo.driverPinNumber;
  // The first slave version; an empty text means none, and then it is neither printed nor put in
  // the JSON.
  const char* slave = r.fwVersion.slaveVersion[0];
  if (o.choice.json) {
    Json rows = Json::array();
    // Diagnostic rows are D - 1 values wide, row r starting at r x (D - 1).
    for (int row = 0; row < s; ++row)
      rows.push_back(std::vector<uint16_t>(r.golden.mutualValues + long(row) * (d - 1),
                                           r.golden.mutualValues + long(row + 1) * (d - 1)));
    Json j = {{"schema", 1}, {"kind", "diagnostic"}, {"file", utf8Text(o.file)},
              {"masterVersion", utf8Text(r.fwVersion.masterVersion)}};
    if (*slave) j["slaveVersion"] = utf8Text(slave);
    // A panel size the file spells as nan or inf has no JSON number: null then.
    j["panelSize"] = std::isfinite(r.fwInfo.panelSize) ? Json(r.fwInfo.panelSize) : Json(nullptr);
    // The cover lens gets the same treatment as the panel size.
    j["coverLens"] = std::isfinite(r.fwInfo.coverLens) ? Json(r.fwInfo.coverLens) : Json(nullptr);
    j["sensors"] = s;
    j["drivers"] = d;
    j["values"] = rows;
    return printJson(j) ? kOk : kFailure;
  }
  printf("diagnostic golden sample %s\nfirmware: %s\n", terminalText(o.file).c_str(),
         terminalText(r.fwVersion.masterVersion).c_str());
  if (*slave) printf("slave: %s\n", terminalText(slave).c_str());
  printf("panel: %g in, cover lens %g mm\n%d sensor x %d driver lines; %d values per row:\n", r.fwInfo.panelSize,
         r.fwInfo.coverLens, s, d, d - 1);
  for (int row = 0; row < s; ++row) {
    printf("%3d |", row + 1);
    // Rows are numbered from 1 in this listing.
    for (int k = 0; k < d - 1; ++k) printf(" %5u", r.golden.mutualValues[row * (d - 1) + k]);
    printf("\n");
  }
  return kOk;
}

}  // namespace

void addGoldenCommand(CLI::App& app, int* exitCode) {
  auto* golden = app.add_subcommand("golden", "Golden sample files: the sensor values of a known-good panel");
  // Exactly one of write, read and show must be given.
  golden->require_subcommand(1);
  // The chosen subcommand's callback reads this one Options once parsing is done.
  auto* o = optionStorage<Options>();

  auto* write = golden->add_subcommand("write", "Take the controller's frame as a diagnostic golden sample file");
  addDeviceOptions(write, &o->choice);
  write->add_option("FILE", o->file, "file to write (replaced)")->required();
  write->add_flag("--baseline", o->baseline, "take the baseline instead of the raw counts");
  write->add_option("--frames", o->frames, "mean of N frames (default 1)")->check(CLI::Range(1, 1000))->type_name("N");
  write->footer("Keys (firmware, slave, panel size, cover lens, pin counts), then the table: the column labels,\n"
                "then per sensor line its label and D - 1 values, every item followed by a comma. Ctrl+C or\n"
                "SIGTERM ends after the current frame and writes the mean of the complete frames (exit 130/143).\n\n"
                "Examples:\n"
                "  qztool golden write good-panel.csv --frames 16\n"
                "  qztool golden write base.csv --baseline --device '\\\\?\\hid#vid_7a3d&pid_7480#hidraw3'\n");
  write->callback([o, exitCode] { *exitCode = runWrite(*o); });

  auto* read = golden->add_subcommand("read", "Read a diagnostic golden sample file and compare the controller's "
                                              "present frame with it");
  addDeviceOptions(read, &o->choice);
  read->add_option("FILE", o->file, "diagnostic golden sample file")->required();
  read->add_flag("--baseline", o->baseline, "compare the baseline instead of the raw counts");
  read->add_option("--frames", o->frames, "mean of N frames (default 1)")->check(CLI::Range(1, 1000))->type_name("N");
  read->add_option("--tolerance", o->tolerance, "largest difference allowed, in percent of the golden value "
                                                "(default 10)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // CLI's range check lets nan through (no comparison with it is true).
            char* end = nullptr;
            // The whole text must be a number (end left at the terminator), finite and from 0 to
            // 1000, so "5%" and "nan" are refused.
            const double v = strtod(text.c_str(), &end);
            if (text.empty() || *end || !std::isfinite(v) || v < 0 || v > 1000)
              return "--tolerance wants a percentage from 0 to 1000, not '" + text + "'";
            // An empty string tells CLI the value passed.
            return "";
          },
          "PERCENT", "percentage"))
      ->type_name("PERCENT");
  // --json sets choice.json, which runRead uses to pick its output form.
  read->add_flag("--json", o->choice.json, "print one JSON object (schema in cli/README.md)");
  read->footer("Lists every value outside the tolerance. Exit 0: all within; 1: some outside; 6: the file is\n"
               "damaged or made for another panel.\n\n"
               "Examples:\n"
               "  qztool golden read good-panel.csv\n"
               "  qztool golden read good-panel.csv --tolerance 5 --frames 8 --json\n");
  read->callback([o, exitCode] { *exitCode = runRead(*o); });

  // show adds no device options; its --json still fills choice.json, which runShow reads.
  auto* show = golden->add_subcommand("show", "Print a golden sample file (no controller needed)");
  show->add_option("FILE", o->file, "golden sample file")->required();
  show->add_option("--product", o->product, "FILE is a product golden sample file of SxD values (its size is not "
                                            "in the file), e.g. 12x16")->type_name("SxD");
  show->add_flag("--json", o->choice.json, "print one JSON object (schema in cli/README.md)");
  show->footer("Examples:\n"
               "  qztool golden show good-panel.csv\n"
               "  qztool golden show product-golden.txt --product 12x16 --json\n");
  // Each callback stores its run's result as the exit code.
  show->callback([o, exitCode] { *exitCode = runShow(*o); });
}

}  // namespace qztool
