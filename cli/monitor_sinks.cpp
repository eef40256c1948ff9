/*
 * Folds touch-state reports into counts and sends monitor events to outputs. TouchTally takes each
 * byte through report, keeping state, counts, disabled time and the last disabled episode, and
 * event snapshots those into a MonitorEvent; monitorText and monitorJson render an event as a line
 * or a JSON object, empty for an unknown kind. The four sinks, for stdout, an appended log file,
 * the systemd journal and a metrics file, take events through emit after open, and the factories
 * at the end hand them out behind MonitorSink. Durations come from the tally's Clock; lastChange
 * is the wall time the caller passes.
 */
#include "monitor_sinks.h"

#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cerrno>
#include <cstring>

#include "metrics_sink.h"
#include "ops/operations.h"
#include "qztool.h"

namespace qztool {

namespace {

constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

double since(TouchTally::Clock::time_point a, TouchTally::Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string seconds(double s) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

const char* stateName(int state) { return state == 1 ? "disabled" : state == 0 ? "enabled" : "unknown"; }

}  // namespace

// Returns true only on a change; other bytes are ignored and a repeated state only counts as a
// report. Leaving disabled adds the episode to the total: disabled at 10 s and enabled at 12.5 s
// gives an episode of 2.5 s; any other change leaves lastEpisode_ at -1.
bool TouchTally::report(uint8_t byte, Clock::time_point now, double wallNow) {
  if (!qz::ops::isTouchState(byte)) return false;
  ++reports_;
  // Every touch-state byte other than kTouchDisabled counts as enabled.
  const int state = byte == qz::ops::kTouchDisabled ? 1 : 0;
  if (state == state_) return false;
  lastEpisode_ = -1;
  if (state_ == 1) {
    lastEpisode_ = since(disabledSince_, now);
    disabledTotal_ += lastEpisode_;
  }
  state_ = state;
  ++changes_;
  if (state == 1) {
    ++disabledCount_;
    disabledSince_ = now;
  } else {
    ++enabledCount_;
  }
  lastByte_ = byte;
  lastChange_ = wallNow;
  return true;
}

MonitorEvent TouchTally::event(MonitorEvent::Kind kind, Clock::time_point now) const {
  MonitorEvent e;
  e.kind = kind;
  e.state = state_;
  e.changes = changes_, e.disabledCount = disabledCount_, e.enabledCount = enabledCount_;
  e.reports = reports_;
  // A disabled period still running counts up to now: a total of 4 s plus 1.5 s since
  // disabledSince_ gives 5.5 s.
  e.disabledSeconds = disabledTotal_ + (state_ == 1 ? since(disabledSince_, now) : 0);
  e.lastChange = lastChange_;
  // report and episode are set only for Change events.
  if (kind == MonitorEvent::Kind::Change) e.report = lastByte_, e.episode = lastEpisode_;
  e.watchedSeconds = since(start_, now);
  return e;
}

std::string monitorText(const MonitorEvent& e) {
  const Watched& d = e.device;
  switch (e.kind) {
    case MonitorEvent::Kind::Start:
      return e.time + " watching " + d.model + " (" + d.path + ", " + d.transport + ") for touch-state changes";
    case MonitorEvent::Kind::Change: {
      std::string text = e.time + (e.state == 1 ? " touch disabled (palm or water on the panel)" : " touch enabled");
      // episode is negative unless a disabled period just ended, so the "after ... s disabled"
      // part appears only when touch comes back.
      if (e.episode >= 0) text += " after " + seconds(e.episode) + " s disabled";
      return text + "; changes " + std::to_string(e.changes) + ", disabled " + std::to_string(e.disabledCount) +
             ", enabled " + std::to_string(e.enabledCount) + ", " + seconds(e.disabledSeconds) + " s disabled in all";
    }
    case MonitorEvent::Kind::End:
      return e.time + " end (" + e.why + "): " + std::to_string(e.changes) + " changes, disabled " +
             std::to_string(e.disabledCount) + ", enabled " + std::to_string(e.enabledCount) + ", " +
             seconds(e.disabledSeconds) + " s disabled in " + seconds(e.watchedSeconds) + " s watched; touch " +
             stateName(e.state) + " now";
    default:
      return {};
  }
}

// Fields differ by kind: only End carries reports, watchedSeconds and the final state, only Change
// the report byte and episode.
std::string monitorJson(const MonitorEvent& e) {
  const Watched& d = e.device;
  switch (e.kind) {
    case MonitorEvent::Kind::Start:
      return "{\"time\":\"" + e.time + "\",\"event\":\"start\",\"path\":\"" + jsonEscape(d.path) + "\",\"model\":\"" +
             jsonEscape(d.model) + "\",\"transport\":\"" + jsonEscape(d.transport) + "\"}";
    case MonitorEvent::Kind::Change: {
      std::string j = "{\"time\":\"" + e.time + "\",\"event\":\"" + stateName(e.state) +
                      "\",\"report\":" + std::to_string(e.report) + ",\"changes\":" + std::to_string(e.changes) +
                      ",\"disabledCount\":" + std::to_string(e.disabledCount) +
                      ",\"enabledCount\":" + std::to_string(e.enabledCount) +
                      ",\"disabledSeconds\":" + seconds(e.disabledSeconds);
      if (e.episode >= 0) j += ",\"episodeSeconds\":" + seconds(e.episode);
      return j + "}";
    }
    case MonitorEvent::Kind::End:
      return "{\"time\":\"" + e.time + "\",\"event\":\"end\",\"reason\":\"" + e.reason +
             "\",\"changes\":" + std::to_string(e.changes) + ",\"reports\":" + std::to_string(e.reports) +
             ",\"disabledCount\":" + std::to_string(e.disabledCount) +
             ",\"enabledCount\":" + std::to_string(e.enabledCount) +
             ",\"disabledSeconds\":" + seconds(e.disabledSeconds) + ",\"watchedSeconds\":" +
             seconds(e.watchedSeconds) + ",\"state\":\"" + stateName(e.state) + "\"}";
    default:
      return {};
  }
}

namespace {

class StdoutSink : public MonitorSink {
 public:
  explicit StdoutSink(bool json) : json_(json) {}
  void emit(const MonitorEvent& e) override {
    // The start line goes to stderr as a status note; text shows only what changes.
    if (!json_ && e.kind == MonitorEvent::Kind::Start) return;
    const std::string line = json_ ? monitorJson(e) : monitorText(e);
    if (line.empty()) return;
    printf("%s\n", line.c_str());
    // Flushed per event so a reader on a pipe gets each line as it happens.
    fflush(stdout);
  }

 private:
  bool json_;
};

class LogFileSink : public MonitorSink {
 public:
  explicit LogFileSink(std::string path) : path_(std::move(path)) {}
  ~LogFileSink() override {
    if (file_) fclose(file_);
  }
  bool open() override {
    // Append mode keeps earlier runs' lines; the line buffering below writes each event line out
    // at once.
    file_ = fopen(path_.c_str(), "a");
    if (!file_) {
      fprintf(stderr, "qztool monitor: cannot open the log file %s for appending: %s\n", path_.c_str(),
              strerror(errno));
      return false;
    }
    setvbuf(file_, nullptr, _IOLBF, 0);
    return true;
  }
  void emit(const MonitorEvent& e) override {
    const std::string text = monitorText(e);
    if (!file_ || text.empty()) return;
    // Only the first write failure is reported; later lines are still tried.
    if (fprintf(file_, "%s\n", text.c_str()) < 0 && !failed_) {
      failed_ = true;
      fprintf(stderr, "qztool monitor: cannot write to %s: %s\n", path_.c_str(), strerror(errno));
    }
  }

 private:
  std::string path_;
  FILE* file_ = nullptr;
  bool failed_ = false;
};

class JournalSink : public MonitorSink {
 public:
  // The journal library drops messages silently when journald does not run, so look first.
  bool open() override {
    struct stat st {};
    // A missing or non-socket path sets failed_, yet open succeeds, so monitoring goes on with the
    // other outputs.
    if (stat(kJournalSocket, &st) != 0 || !S_ISSOCK(st.st_mode)) {
      failed_ = true;
      fprintf(stderr, "qztool monitor: the system log cannot be reached (journald does not run here: no %s); lines "
              "go to the other outputs only\n", kJournalSocket);
    }
    return true;
  }
  void emit(const MonitorEvent& e) override {
    const std::string text = monitorText(e);
    if (failed_ || text.empty()) return;
    const bool change = e.kind == MonitorEvent::Kind::Change;
    // Touch being disabled is logged at NOTICE, everything else at INFO.
    const int priority = change && e.state == 1 ? LOG_NOTICE : LOG_INFO;
    const char* event = change ? stateName(e.state) : e.kind == MonitorEvent::Kind::Start ? "start" : "end";
    // QZ_EVENT, QZ_DEVICE and QZ_MODEL are extra journal fields for filtering; the argument list
    // ends with nullptr.
    const int r = sd_journal_send("MESSAGE=qztool monitor: %s", text.c_str(), "PRIORITY=%d", priority,
                                  "SYSLOG_IDENTIFIER=qztool", "QZ_EVENT=%s", event, "QZ_DEVICE=%s",
                                  e.device.path.c_str(), "QZ_MODEL=%s", e.device.model.c_str(), nullptr);
    if (r < 0) {
      failed_ = true;  // said once; the other outputs go on
      fprintf(stderr, "qztool monitor: the system log cannot be reached (%s); lines go to the other outputs only\n",
              strerror(-r));
    }
  }

 private:
  bool failed_ = false;
};

class MetricsFileSink : public MonitorSink {
 public:
  explicit MetricsFileSink(std::string path) : file_(std::move(path)) {}
  // Writes the file once before any controller is watched; open fails if that first write fails.
  bool open() override { return update(MonitorEvent{}); }  // no controller watched yet
  void emit(const MonitorEvent& e) override { update(e); }

 private:
  bool update(const MonitorEvent& e) {
    TouchMetrics m;
    // The controller stays present through the End event unless its reason is "gone"; any other
    // reason still reports it present.
    m.present = e.kind == MonitorEvent::Kind::Start || e.kind == MonitorEvent::Kind::Change ||
                (e.kind == MonitorEvent::Kind::End && std::strcmp(e.reason, "gone") != 0);
    m.model = e.device.model, m.path = e.device.path, m.transport = e.device.transport;
    m.state = e.state;
    m.disabledCount = e.disabledCount, m.enabledCount = e.enabledCount;
    m.disabledSeconds = e.disabledSeconds;
    m.lastChange = e.lastChange;
    return file_.update(m);
  }
  MetricsSink file_;
};

}  // namespace

std::unique_ptr<MonitorSink> stdoutSink(bool json) { return std::make_unique<StdoutSink>(json); }
std::unique_ptr<MonitorSink> logFileSink(std::string path) { return std::make_unique<LogFileSink>(std::move(path)); }
std::unique_ptr<MonitorSink> journalSink() { return std::make_unique<JournalSink>(); }
std::unique_ptr<MonitorSink> metricsSink(std::string path) {
  return std::make_unique<MetricsFileSink>(std::move(path));
}

}  // namespace qztool
