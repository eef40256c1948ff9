// What qztool monitor says, and where: the touch-state counts kept from the reports, the
// events they make, and the outputs (text or JSON Lines on stdout, a log file, the system
// log, the metrics file) behind one interface.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace qztool {

class MetricsSink;

struct Watched {
  std::string model, path, transport;
};

struct MonitorEvent {
  enum class Kind {
    Idle,    // before any controller is watched
    Start,   // a controller is watched
    Change,  // the touch state changed
    Absent,  // the watched controller went away (--wait waits for it)
    End,     // the summary
  };
  Kind kind = Kind::Idle;
  std::string time;  // local time stamp
  Watched device;
  int state = -1;  // -1 unknown, 0 enabled, 1 disabled
  int changes = 0, disabledCount = 0, enabledCount = 0;
  long reports = 0;
  double disabledSeconds = 0;  // a disabled period still running counts up to the event
  double lastChange = 0;       // Unix time of the last change; 0: none yet
  uint8_t report = 0;          // Change: the byte that made it
  double episode = -1;         // Change to enabled: how long touch was disabled
  const char* reason = "";     // End: signal, time, count, gone, error
  const char* why = "";        // End: the same for a reader
  double watchedSeconds = 0;   // End
};

// The touch state and its counts, from report bytes.
class TouchTally {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TouchTally(Clock::time_point start) : start_(start) {}

  // One report byte at now (wallNow: the same moment in Unix time). Bytes that are no
  // touch state and repeats of the present state change nothing; true on a change.
  bool report(uint8_t byte, Clock::time_point now, double wallNow);
  // An event of kind with the counts as they are at now (and, for Change, the last change).
  MonitorEvent event(MonitorEvent::Kind kind, Clock::time_point now) const;
  int changes() const { return changes_; }

 private:
  Clock::time_point start_, disabledSince_;
  int state_ = -1;
  int changes_ = 0, disabledCount_ = 0, enabledCount_ = 0;
  long reports_ = 0;
  double disabledTotal_ = 0;  // finished periods
  double lastChange_ = 0;
  uint8_t lastByte_ = 0;
  double lastEpisode_ = -1;
};

// The text line of a Start, Change or End event (empty for the others), as the text
// output, the log file and the system log carry it.
std::string monitorText(const MonitorEvent& e);
// The JSON Lines object of a Start, Change or End event (empty for the others).
std::string monitorJson(const MonitorEvent& e);

class MonitorSink {
 public:
  virtual ~MonitorSink() = default;
  // Before watching: false (said on stderr) ends the command.
  virtual bool open() { return true; }
  virtual void emit(const MonitorEvent& e) = 0;
};

// stdout: the change and end lines as text, or every line as JSON.
std::unique_ptr<MonitorSink> stdoutSink(bool json);
// --log FILE, appended to; a failed write is said once.
std::unique_ptr<MonitorSink> logFileSink(std::string path);
// --syslog: journald, identifier qztool, with the event and device as fields. Out of reach,
// it is said once and the other outputs go on.
std::unique_ptr<MonitorSink> journalSink();
// --metrics FILE, replaced at every event; written at open, so that a wrong path ends the
// command before it watches.
std::unique_ptr<MonitorSink> metricsSink(std::string path);

}  // namespace qztool
