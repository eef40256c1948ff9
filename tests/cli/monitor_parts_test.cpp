// qztool monitor's parts on their own: the counts kept from report bytes, the lines made of
// them, and the event loop's order of handling (signals and the deadline end a run before
// anything else pending is handled).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "monitor_loop.h"
#include "monitor_sinks.h"
#include "output.h"

namespace qztool {
namespace {

using Kind = MonitorEvent::Kind;
using Clock = TouchTally::Clock;

Clock::time_point at(double s) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)));
}

TEST(TouchTally, CountsChangesEpisodesAndRunningPeriods) {
  struct Step {
    uint8_t byte;
    double t;
    bool change;
    int state, changes, disabledCount, enabledCount;
    long reports;
    double episode, disabledSeconds;
  };
  // Starts at 10 s. Repeats count as reports only, other bytes not at all.
  const Step steps[] = {
      {0x55, 10.5, false, -1, 0, 0, 0, 0, -1, 0},
      {0x0A, 11.0, true, 0, 1, 0, 1, 1, -1, 0},      // the first report: no episode before it
      {0x0A, 11.5, false, 0, 1, 0, 1, 2, -1, 0},
      {0x8A, 12.0, true, 1, 2, 1, 1, 3, -1, 0},
      {0x8A, 13.0, false, 1, 2, 1, 1, 4, -1, 1.0},   // running period up to the report
      {0x00, 13.2, false, 1, 2, 1, 1, 4, -1, 1.2},
      {0x0A, 14.5, true, 0, 3, 1, 2, 5, 2.5, 2.5},
      {0x8A, 20.0, true, 1, 4, 2, 2, 6, -1, 2.5},
  };
  TouchTally tally(at(10));
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "report 0x" << std::hex << int(s.byte) << " at " << s.t);
    EXPECT_EQ(tally.report(s.byte, at(s.t), 1e9 + s.t), s.change);
    const MonitorEvent e = tally.event(Kind::Change, at(s.t));
    EXPECT_EQ(e.state, s.state);
    EXPECT_EQ(e.changes, s.changes);
    EXPECT_EQ(e.disabledCount, s.disabledCount);
    EXPECT_EQ(e.enabledCount, s.enabledCount);
    EXPECT_EQ(e.reports, s.reports);
    EXPECT_NEAR(e.disabledSeconds, s.disabledSeconds, 1e-6);
    if (s.change) {
      EXPECT_NEAR(e.episode, s.episode, 1e-6);
    }
  }
  // The summary counts the period still running, and when the last change was.
  const MonitorEvent end = tally.event(Kind::End, at(23.25));
  EXPECT_NEAR(end.disabledSeconds, 2.5 + 3.25, 1e-6);
  EXPECT_NEAR(end.watchedSeconds, 13.25, 1e-6);
  EXPECT_NEAR(end.lastChange, 1e9 + 20.0, 1e-3);
  EXPECT_EQ(end.report, 0) << "only a change event names the byte";
}

MonitorEvent sample(Kind kind) {
  TouchTally tally(at(0));
  tally.report(0x8A, at(1), 1000);
  tally.report(0x0A, at(3.5), 1002.5);
  tally.report(0x8A, at(4), 1003);
  MonitorEvent e = tally.event(kind, kind == Kind::Change ? at(4) : at(6.0004));
  e.time = "2025-03-14T09:26:53.589+01:00";
  e.device = {"QZ\"4321\\A\n", "/dev/hidraw0\t#x", "hid"};
  e.reason = "count", e.why = "count reached";
  return e;
}

TEST(MonitorLines, TextAndJsonOfEachEvent) {
  struct Case {
    Kind kind;
    std::string text, json;
  };
  const std::string t = "2025-03-14T09:26:53.589+01:00";
  const Case cases[] = {
      {Kind::Start, t + " watching QZ\"4321\\A\n (/dev/hidraw0\t#x, hid) for touch-state changes",
       "{\"time\":\"" + t + "\",\"event\":\"start\",\"path\":\"/dev/hidraw0\\t#x\",\"model\":\"QZ\\\"4321\\\\A\\n\","
       "\"transport\":\"hid\"}"},
      {Kind::Change, t + " touch disabled (palm or water on the panel); changes 3, disabled 2, enabled 1, 2.500 s "
       "disabled in all",
       "{\"time\":\"" + t + "\",\"event\":\"disabled\",\"report\":138,\"changes\":3,\"disabledCount\":2,"
       "\"enabledCount\":1,\"disabledSeconds\":2.500}"},
      {Kind::End, t + " end (count reached): 3 changes, disabled 2, enabled 1, 4.500 s disabled in 6.000 s watched; "
       "touch disabled now",
       "{\"time\":\"" + t + "\",\"event\":\"end\",\"reason\":\"count\",\"changes\":3,\"reports\":3,"
       "\"disabledCount\":2,\"enabledCount\":1,\"disabledSeconds\":4.500,\"watchedSeconds\":6.000,"
       "\"state\":\"disabled\"}"},
      {Kind::Absent, "", ""},  // the metrics file alone says this
      {Kind::Idle, "", ""},
  };
  for (const Case& c : cases) {
    const MonitorEvent e = sample(c.kind);
    EXPECT_EQ(monitorText(e), c.text);
    EXPECT_EQ(monitorJson(e), c.json);
    // Whatever the names hold, each JSON line is one object a strict reader takes.
    if (!c.json.empty()) {
      Json j;
      ASSERT_NO_THROW(j = Json::parse(c.json)) << c.json;
      EXPECT_EQ(j["time"], t);
    }
  }
  // An episode ends in an enabled line.
  TouchTally tally(at(0));
  tally.report(0x8A, at(1), 1);
  tally.report(0x0A, at(2.25), 2);
  MonitorEvent e = tally.event(Kind::Change, at(2.25));
  e.time = t;
  EXPECT_EQ(monitorText(e), t + " touch enabled after 1.250 s disabled; changes 2, disabled 1, enabled 1, 1.250 s "
            "disabled in all");
  EXPECT_EQ(Json::parse(monitorJson(e))["episodeSeconds"].get<double>(), 1.25);
}

// An eventfd made readable, closed at the end.
struct Ready {
  int fd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Ready() { close(fd); }
};

bool blocked(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

TEST(EventLoop, SignalsEndARunBeforeAnythingPendingAndTheMaskComesBack) {
  ASSERT_FALSE(blocked(SIGTERM)) << "the test runner blocks SIGTERM already";
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    {
      EventLoop loop;
      std::string why;
      ASSERT_TRUE(loop.open(&why)) << why;
      EXPECT_TRUE(blocked(sig));
      Ready ready;
      bool handled = false;
      EventLoop::Source s = loop.watch(ready.fd, [&] {
        uint64_t n;
        handled = read(ready.fd, &n, sizeof n) == ssize_t(sizeof n);
      });
      ASSERT_TRUE(s);
      raise(sig);  // pending for this thread, as the descriptor is ready
      EXPECT_EQ(loop.run(), EventLoop::End::Signal);
      EXPECT_EQ(loop.signal(), sig);
      EXPECT_FALSE(handled) << "a report pending at the signal must not be counted";
      EXPECT_EQ(loop.run(), EventLoop::End::Signal) << "a later run ends at once";
    }
    EXPECT_FALSE(blocked(sig));
  }
}

TEST(EventLoop, StoppedRunsGoOnUntilTheDeadline) {
  EventLoop loop;
  std::string why;
  ASSERT_TRUE(loop.open(&why)) << why;
  // Each phase of the monitor is one run: a handler stops it, the next run goes on.
  int ticks = 0, rounds = 0;
  {
    EventLoop::Source tick = loop.every(1, [&] {
      if (++ticks % 3 == 0) loop.stop();
    });
    EventLoop::Source after = loop.afterEach([&] { ++rounds; });
    ASSERT_TRUE(tick && after);
    EXPECT_EQ(loop.run(), EventLoop::End::Stopped);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(loop.run(), EventLoop::End::Stopped);
    EXPECT_EQ(ticks, 6);
    EXPECT_GE(rounds, 4) << "runs after each round in which a source ran";
  }
  // --for ends the phase running, whatever else it waits for.
  ASSERT_TRUE(loop.setDeadline(0.02));
  Ready ready;
  uint64_t n;
  ASSERT_EQ(read(ready.fd, &n, sizeof n), ssize_t(sizeof n));  // nothing to read: the loop waits
  EventLoop::Source idle = loop.watch(ready.fd, [] {});
  EventLoop::Source later = loop.after(60000, [&] { loop.stop(); });
  EXPECT_EQ(loop.run(), EventLoop::End::Time);
  EXPECT_TRUE(loop.timeUp());
  EXPECT_EQ(loop.run(), EventLoop::End::Time);
}

}  // namespace
}  // namespace qztool
