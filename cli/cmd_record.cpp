// qztool record: frames with their time stamps to JSON Lines or CSV, each frame flushed as it
// arrives, so an interrupted recording keeps every complete frame.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frames.h"
#include "interrupt.h"
#include "output.h"
#include "qztool.h"

namespace qztool {
namespace {

// Settings bound by addRecordCommand. frames 0 and forSeconds 0 each mean no limit of that kind;
// with both at 0, recording goes on until a signal or a failure.
struct Options {
  DeviceChoice choice;
  std::string kind = "raw";
  int mode = 0;
  int frames = 0;      // 0: until the time is up or an interrupt
  double forSeconds = 0;
  std::string output;  // empty or "-": standard output
  std::string format;  // jsonl or csv; default from the output's name
};

// A tail longer than s gives false instead of a negative offset.
bool endsWith(const std::string& s, const char* tail) {
  const size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// CSV columns: the frame, its time, then every node as s<sensor>d<driver> (mutual),
// s<sensor>x<k> (sector) and s<sensor>t (total drive), sensor lines in order.
std::string csvHeader(const Grid& g) {
  // Example for 2 sensor lines, 2 drivers, 1 sector and totals:
  // frame,time,seconds,s0d0,s0d1,s0x0,s0t,s1d0,s1d1,s1x0,s1t. The column order must match
  // g.values, which each CSV line writes out in order.
  std::string h = "frame,time,seconds";
  for (int r = 0; r < g.rows; ++r) {
    for (int j = 0; j < g.drivers; ++j) h += ",s" + std::to_string(r) + "d" + std::to_string(j);
    for (int k = 0; k < g.sectors; ++k) h += ",s" + std::to_string(r) + "x" + std::to_string(k);
    if (g.totals) h += ",s" + std::to_string(r) + "t";
  }
  return h + "\n";
}

// Returns columns from..from+count of every sensor line as nested arrays. With count 0 the result
// is an empty array, not rows of empty arrays, so a panel without sectors records "sector":[].
Json rows(const Grid& g, int from, int count) {
  Json out = Json::array();
  for (int r = 0; r < g.rows && count > 0; ++r) {
    Json row = Json::array();
    for (int j = from; j < from + count; ++j) row.push_back(g.at(r, j));
    out.push_back(std::move(row));
  }
  return out;
}

// Checks the kind, opens the controller, then the output, then writes a header and one flushed
// line per frame. The reader is restored before the end record and the summary.
int run(const Options& o) {
  FrameKind kind{};
  if (!parseKind(o.kind, &kind)) {
    fprintf(stderr, "qztool record: unknown kind '%s' (raw, baseline, delta or mode-diff)\n", o.kind.c_str());
    return kUsage;
  }
  const bool toStdout = o.output.empty() || o.output == "-";
  // An explicit --format wins. Otherwise a name ending in .csv picks CSV, and anything else,
  // standard output included, gets JSON Lines.
  std::string format = o.format.empty() ? (endsWith(o.output, ".csv") ? "csv" : "jsonl") : o.format;

  catchInterrupts();  // before the first line is written: a signal never cuts a line
  Controller c;
  if (int rc = openController(o.choice, "record", &c)) return rc;
  FrameReader reader;
  std::string step;
  if (!reader.open(c.handle, &step)) return commandFailed(c, "record", step);
  // A kind the reader cannot supply is refused before any output file is created.
  if (!reader.offers(kind)) {
    fprintf(stderr, "qztool record: %s (%s) offers no mode differences\n", terminalText(c.model).c_str(),
            terminalText(c.path).c_str());
    return kRefused;
  }

  FILE* out = stdout;
  if (!toStdout) {
    out = fopen(o.output.c_str(), "w");
    if (!out) {
      fprintf(stderr, "qztool record: cannot create %s: %s\n", o.output.c_str(), strerror(errno));
      return kFailure;
    }
  }
  // One write plus a flush per line, so each complete line reaches the output before the next
  // frame is read. A short write or a failed flush returns false, which stops the loop.
  auto emit = [&](const std::string& text) {
    return fwrite(text.data(), 1, text.size(), out) == text.size() && fflush(out) == 0;
  };

  Grid g = reader.shape();
  bool written = true;
  if (format == "csv") {
    written = emit(csvHeader(g));
  } else {
    Json head = {{"schemaVersion", 1},
                 {"event", "start"},
                 {"kind", kindName(kind)},
                 {"model", utf8Text(c.model)},
                 {"path", utf8Text(c.path)},
                 {"transport", c.transport},
                 {"sensors", g.rows},
                 {"drivers", g.drivers},
                 {"sectors", g.sectors},
                 {"totalDrive", g.totals}};
    if (kind == FrameKind::ModeDiff) head["mode"] = o.mode;
    written = emit(head.dump() + "\n");
  }

  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  int count = 0, rc = kOk;
  const char* reason = "count";
  // Each turn checks, in order, for a pending signal, the frame count and the time limit, and only
  // then reads. A stop therefore never leaves a partial line.
  while (written) {
    if (interrupted()) {
      reason = "signal";
      break;
    }
    if (o.frames > 0 && count >= o.frames) break;
    if (o.forSeconds > 0 && elapsed() >= o.forSeconds) {
      reason = "time";
      break;
    }
    // A read that fails with a signal pending ends with reason "signal" and no error code; any
    // other failure is reported and ends with "error".
    if (!reader.read(kind, o.mode, &g)) {
      if (interrupted()) {  // the signal cut the exchange short: that frame is not complete
        reason = "signal";
        break;
      }
      rc = commandFailed(c, "record", "reading frame " + std::to_string(count + 1));
      reason = "error";
      break;
    }
    ++count;
    const double t = elapsed();
    std::string line;
    if (format == "csv") {
      char head[96];
      // seconds is steady-clock time since the start with millisecond precision; time is the local
      // wall-clock stamp; frame counts from 1.
      snprintf(head, sizeof head, "%d,%s,%.3f", count, localTimestamp().c_str(), t);
      line = head;
      for (int32_t v : g.values) line += "," + std::to_string(v);
      line += "\n";
    } else {
      // seconds is rounded to 3 decimals, so 1.23456 becomes 1.235.
      Json f = {{"frame", count}, {"time", localTimestamp()}, {"seconds", std::round(t * 1000) / 1000},
                {"mutual", rows(g, 0, g.drivers)}, {"sector", rows(g, g.drivers, g.sectors)}};
      Json totals = Json::array();
      for (int r = 0; r < g.rows && g.totals; ++r) totals.push_back(g.at(r, g.drivers + g.sectors));
      f["totalDrive"] = std::move(totals);
      line = f.dump() + "\n";
    }
    written = emit(line);
  }
  reader.restore();
  const double seconds = elapsed();
  // After a failed write no end record is attempted and the run fails.
  if (!written) {
    fprintf(stderr, "qztool record: writing %s failed: %s; %d complete frames are in it\n",
            toStdout ? "standard output" : o.output.c_str(), strerror(errno), count);
    rc = kFailure;
  } else if (format != "csv") {
    // framesPerSecond has one decimal: 25 frames in 2.0 s give 12.5. Zero seconds gives 0 instead
    // of a division.
    Json end = {{"event", "end"}, {"reason", reason}, {"frames", count},
                {"seconds", std::round(seconds * 1000) / 1000},
                {"framesPerSecond", seconds > 0 ? std::round(count / seconds * 10) / 10 : 0.0}};
    if (!emit(end.dump() + "\n")) rc = kFailure;
  }
  // A failure to close a named file only turns a run that is still successful into a failure.
  if (!toStdout && fclose(out) != 0 && rc == kOk) {
    fprintf(stderr, "qztool record: writing %s failed: %s\n", o.output.c_str(), strerror(errno));
    rc = kFailure;
  }
  // The summary always goes to standard error, so it never mixes with records written to standard
  // output.
  fprintf(stderr, "qztool record: %d frames in %.3f s (%.1f frames/s)%s%s%s\n", count, seconds,
          seconds > 0 ? count / seconds : 0.0, toStdout ? "" : " to ", toStdout ? "" : o.output.c_str(),
          interrupted() ? (std::string("; ") + interruptWord()).c_str() : "");
  // The interrupt's exit code is used only when nothing else failed.
  if (rc == kOk && interrupted()) return interruptExit();
  return rc;
}

}  // namespace

// Registers record. The parser limits --kind and --format to their listed names and --mode to
// 0..255.
void addRecordCommand(CLI::App& app, int* exitCode) {
  auto* cmd = app.add_subcommand("record", "Record frames with time stamps to JSON Lines or CSV");
  auto* o = optionStorage<Options>();
  addDeviceOptions(cmd, &o->choice);
  cmd->add_option("--kind", o->kind, "raw (default), baseline, delta (raw - baseline) or mode-diff")
      ->check(CLI::IsMember({"raw", "baseline", "delta", "mode-diff"}));
  cmd->add_option("--mode", o->mode, "frequency-hopping mode of --kind mode-diff (default 0)")->check(CLI::Range(0, 255));
  cmd->add_option("--frames", o->frames, "stop after N frames")->check(CLI::Range(1, 100000000));
  cmd->add_option("--for", o->forSeconds, "stop after SECONDS")->check(finiteNumber(0, 1e7, true, "seconds"));
  cmd->add_option("-o,--output", o->output, "write to FILE (default standard output)");
  cmd->add_option("--format", o->format, "jsonl or csv (default: csv for a name ending in .csv, else jsonl)")
      ->check(CLI::IsMember({"jsonl", "csv"}));
  cmd->footer(
      "Without --frames or --for it records until Ctrl+C. Every frame is flushed as it is read, so an\n"
      "interrupted recording keeps every complete frame (exit 130 for Ctrl+C, 143 for SIGTERM).\n"
      "The rate achieved is printed on standard error at the end.\n"
      "JSON Lines: {\"schemaVersion\":1,\"event\":\"start\",\"kind\",\"model\",\"path\",\"transport\",\"sensors\",\"drivers\",\n"
      "  \"sectors\",\"totalDrive\":bool,\"mode\"?}, then per frame {\"frame\",\"time\",\"seconds\",\"mutual\":[[...]...],\n"
      "  \"sector\":[[...]...],\"totalDrive\":[...]}, last {\"event\":\"end\",\"reason\":\"count\"|\"time\"|\"signal\"|\"error\",\n"
      "  \"frames\",\"seconds\",\"framesPerSecond\"}. Delta and mode-diff values are signed.\n"
      "CSV: a header frame,time,seconds,s<S>d<D>...,s<S>x<K>...,s<S>t (sensor S, driver D, sector K,\n"
      "  total drive t; counted from 0), then one line per frame.");
  cmd->callback([o, exitCode] { *exitCode = run(*o); });
}

}  // namespace qztool
