// qztool monitor: follows the controller's touch state (enabled, or disabled by a palm or
// water on the panel) and prints one timestamped line per change with running counts.
//
// Reports come on the road the tray program watches for the controller's transport: the
// vendor driver's touch-state notifications on a connection of our own to the device
// object (the tray's monitor thread does the waiting), or the input reports of the HID
// interface, whose byte after the report id is the touch state. Both roads hand their
// reports to the event loop's thread, which alone counts them and feeds the outputs.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "controller_lock.h"
#include "core/touch_monitor.h"
#include "hid/hid_layer.h"
#include "monitor_loop.h"
#include "monitor_sinks.h"
#include "monitor_watch.h"
#include "output.h"
#include "qztool.h"

namespace qztool {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  DeviceChoice choice;
  std::string log;
  bool syslog = false;
  std::string metrics;  // --metrics FILE
  int count = 0;         // 0: no limit
  double seconds = 0;    // 0: no limit
  bool wait = false;     // wait for a controller, and for it again after it went away
};

// The counts and the outputs they go to.
class Session {
 public:
  explicit Session(const Options& o) : tally_(Clock::now()) {
    sinks_.push_back(stdoutSink(o.choice.json));
    if (o.syslog) sinks_.push_back(journalSink());
    if (!o.log.empty()) sinks_.push_back(logFileSink(o.log));
    if (!o.metrics.empty()) sinks_.push_back(metricsSink(o.metrics));
  }
  // Every output is ready (or, for the system log, said to be out of reach).
  bool open() {
    for (auto& s : sinks_)
      if (!s->open()) return false;
    return true;
  }
  void setController(const Controller& c) { device_ = {c.model, c.path, c.transport}; }

  void begin() {
    MonitorEvent e = tally_.event(MonitorEvent::Kind::Start, Clock::now());
    e.time = localTimestamp();
    fprintf(stderr, "qztool monitor: watching %s (%s, %s); the touch state is unknown until the controller "
            "reports a change; Ctrl+C ends with a summary\n", device_.model.c_str(), device_.path.c_str(),
            device_.transport.c_str());
    emit(e);
  }
  void report(uint8_t byte) {
    const Clock::time_point now = Clock::now();
    const double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (!tally_.report(byte, now, wall)) return;
    MonitorEvent e = tally_.event(MonitorEvent::Kind::Change, now);
    e.time = localTimestamp();
    emit(e);
  }
  // The watched controller went away (--wait goes on waiting for it).
  void absent() { emit(tally_.event(MonitorEvent::Kind::Absent, Clock::now())); }
  // The summary; a disabled period still running counts up to now.
  void end(const char* reason, const char* why) {
    MonitorEvent e = tally_.event(MonitorEvent::Kind::End, Clock::now());
    e.time = localTimestamp();
    e.reason = reason, e.why = why;
    emit(e);
  }
  int changes() const { return tally_.changes(); }

 private:
  void emit(MonitorEvent e) {
    e.device = device_;
    for (auto& s : sinks_) s->emit(e);
  }
  TouchTally tally_;
  Watched device_;
  std::vector<std::unique_ptr<MonitorSink>> sinks_;
};

int run(const Options& o) {
  // SIGINT and SIGTERM go to the loop; threads started below inherit their blocking.
  EventLoop loop;
  std::string failure;
  if (!loop.open(&failure)) {
    fprintf(stderr, "qztool monitor: cannot watch for signals: %s\n", failure.c_str());
    return kFailure;
  }
  Session session(o);
  if (!session.open()) return kFailure;
  Arrivals arrivals;
  if (o.wait && !arrivals.start()) {
    fprintf(stderr, "qztool monitor: cannot watch for controllers being plugged in (no udev monitor and no "
            "watch of $QZ_DRIVER_DIR)\n");
    return kFailure;
  }
  if (!loop.setDeadline(o.seconds)) {
    fprintf(stderr, "qztool monitor: cannot set the timer for --for\n");
    return kFailure;
  }
  const char* reason = nullptr;
  const char* why = nullptr;
  int rc = kOk;
  // How a run of the loop ended, as the summary says it; false when nothing ends yet.
  auto ended = [&](EventLoop::End end) {
    if (end == EventLoop::End::Signal)
      reason = "signal", why = loop.signal() == SIGINT ? "interrupted" : "terminated";
    else if (end == EventLoop::End::Time)
      reason = "time", why = "time is up";
    else if (end == EventLoop::End::Error)
      reason = "error", why = "waiting failed", rc = kFailure;
    return reason != nullptr;
  };
  bool begun = false, saidWaiting = false;

  while (!reason) {
    Controller c;
    if (int open = openController(o.choice, "monitor", &c, o.wait)) {
      if (!o.wait || open != kNoController) return begun ? (session.end("error", "cannot open"), open) : open;
      if (!saidWaiting)
        fprintf(stderr, "qztool monitor: waiting for a controller to be plugged in; Ctrl+C ends\n");
      saidWaiting = true;
      // An arrival, or a look again now and then: a node can be made a moment before this
      // user may open it.
      EventLoop::Source settle{nullptr, nullptr};
      EventLoop::Source arrival = loop.watch(arrivals.fd(), [&] {
        arrivals.takeRemoved("");
        if (!settle) settle = loop.after(200, [&] { loop.stop(); });  // let the node settle
      });
      EventLoop::Source again = loop.after(2000, [&] { loop.stop(); });
      if (!arrival || !again) {
        ended(EventLoop::End::Error);
        break;
      }
      ended(loop.run());
      continue;
    }
    saidWaiting = false;
    giveControllerBack();  // watching sends no commands: others may use the controller meanwhile
    if (c.transport == "serial") {
      fprintf(stderr, "qztool monitor: %s on the serial line %s sends no touch-state reports; watch it through the "
              "vendor driver (--driver) or on USB-HID (--hid)\n", c.model.c_str(), c.path.c_str());
      return kUsage;
    }
    session.setController(c);

    MainQueue queue;
    bool gone = false, removed = false;
    auto onReport = [&session](uint8_t b) { session.report(b); };
    qz::toolkit::TouchMonitor driverWatch(queue, onReport);
    HidWatch hidWatch(queue, onReport, [&gone] { gone = true; });
    const bool driver = c.transport != "hid";
    if (driver) {
      driverWatch.start(c.handle);
    } else if (!hidWatch.start(c.path)) {
      const int err = qz::hid::lastOpenError();
      fprintf(stderr, "qztool monitor: cannot open %s for its input reports: %s%s%s\n", c.path.c_str(), strerror(err),
              err == EACCES ? "; " : "", err == EACCES ? kUdevHint : "");
      return err == EACCES ? kPermission : kFailure;
    }
    session.begin();
    begun = true;

    // After whatever woke the loop: the count, or the controller's end.
    auto check = [&] {
      if (o.count > 0 && session.changes() >= o.count) {
        reason = "count", why = "count reached";
      } else if (gone || removed || (driver && !driverWatch.active())) {
        fprintf(stderr, "qztool monitor: %s (%s) went away or stopped delivering touch-state reports%s\n",
                c.model.c_str(), c.path.c_str(), o.wait ? "; waiting for it to come back" : "");
        if (o.wait)
          session.absent();
        else
          reason = "gone", why = "the controller stopped reporting", rc = kFailure;
      } else {
        return;
      }
      loop.stop();
    };
    {
      EventLoop::Source reports = loop.watch(queue.fd(), [&] { queue.runPending(); });
      // A removal the system reports: the node may still read nothing rather than fail.
      EventLoop::Source removals{nullptr, nullptr};
      if (o.wait) removals = loop.watch(arrivals.fd(), [&] { removed = arrivals.takeRemoved(c.path) || removed; });
      EventLoop::Source look = loop.every(250, [] {});  // the driver watch's end is noticed by looking
      EventLoop::Source checks = loop.afterEach(check);
      if (!reports || (o.wait && !removals) || !look || !checks)
        ended(EventLoop::End::Error);
      else
        ended(loop.run());
    }
    driverWatch.stopAndJoin();
    hidWatch.stop();
    queue.drop();  // reports that came after the end are not counted
  }
  if (begun || o.wait) session.end(reason, why);
  return rc;
}

}  // namespace

void addMonitorCommand(CLI::App& app, int* exitCode) {
  auto* cmd = app.add_subcommand("monitor", "Follow the touch state: one timestamped line per change (touch disabled "
                                            "by a palm or water, enabled again), with running counts");
  auto* o = optionStorage<Options>();
  addDeviceOptions(cmd, &o->choice);
  cmd->add_flag("--json", o->choice.json, "one JSON object per line instead of text (schema in the README)");
  cmd->add_option("--log", o->log, "also append the text lines to FILE")->type_name("FILE");
  cmd->add_flag("--syslog", o->syslog, "also send the lines to the system log (journald, identifier qztool)");
  cmd->add_option("--metrics", o->metrics, "keep FILE replaced with the counts in the Prometheus text format "
                  "(for node_exporter's textfile collector)")->type_name("FILE");
  cmd->add_option("--count", o->count, "end after N changes")->check(CLI::Range(1, 1000000000))->type_name("N");
  cmd->add_flag("--wait", o->wait,
                "wait for a controller when none answers, and for it again when it goes away (for kiosks and "
                "services: ends only on Ctrl+C, SIGTERM, --count or --for)");
  cmd->add_option("--for", o->seconds, "end after SECONDS (fractions allowed)")->check(finiteNumber(0, 1e7, true, "seconds"))->type_name("SECONDS");
  cmd->footer(
      "Watches the controller the device options choose: behind the vendor driver its touch-state\n"
      "notifications, on USB-HID its input reports. The state is unknown until the first report.\n"
      "Ends on Ctrl+C or SIGTERM, after --count changes or --for seconds, with a summary line\n"
      "(changes, times disabled and enabled, time spent disabled). Exit 0, or 1 when the controller\n"
      "goes away. With --wait it waits for a controller to be plugged in and follows it across\n"
      "unplugging and plugging in again; the counts run on.\n\n"
      "Examples:\n"
      "  qztool monitor                              # until Ctrl+C\n"
      "  qztool monitor --log ~/touch.log --syslog   # keep a record, e.g. in a user service\n"
      "  qztool monitor --json --for 60 | jq -c 'select(.event==\"disabled\")'\n"
      "  qztool monitor --hid --count 2              # one palm on the panel and off again\n"
      "  qztool monitor --wait --log /var/log/touch.log   # a service that outlives unplugging\n");
  cmd->callback([o, exitCode] { *exitCode = run(*o); });
}

}  // namespace qztool
