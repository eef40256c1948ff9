// qztool monitor against simulated controllers whose touch state the test changes: behind
// the vendor driver (notification requests) and on USB-HID (input reports).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "qztool_fixture.h"

namespace {

using qztooltest::eventually;
using qztooltest::Json;
using qztooltest::Qztool;
using qztooltest::Result;
using qztooltest::slurp;

// Splits only at '\n' and keeps a last piece that has no newline. "a\nb" gives "a" and "b", "\n"
// gives one empty line and an empty text gives none.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0, j;
  while ((j = text.find('\n', i)) != std::string::npos) {
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  if (i < text.size()) out.push_back(text.substr(i));
  return out;
}

// True once the device has received any read-input request, which shows the monitor has started
// reading HID reports.
bool readingInput(const qzsim::Device& d) {
  for (const auto& r : d.requests())
    if (r.op == qzsim::kReadInput) return true;
  return false;
}

// A fixture serving one simulated controller on a chosen transport. dev and transportOption are
// set by serve, so serve must run before listening or raise, which both use dev.
class Monitor : public Qztool {
 protected:
  qzsim::Device* dev = nullptr;
  std::string transportOption;

  void serve(qzsim::Transport t) {
    // Only Driver takes the first branch; any other transport is served as HID.
    if (t == qzsim::Transport::Driver) {
      dev = &sim.addDriverObject(qzsim::Controller{}, "QZUKRXM_API0");
      transportOption = "--driver";
    } else {
      dev = &sim.addHid(qzsim::Controller{});
      transportOption = "--hid";
    }
    sim.start();
    sim.exportEnvironment();
  }

  // True once the running monitor waits for reports.
  bool listening() const {
    // Behind the driver, the monitor waits through outstanding notification requests. On HID it
    // waits by reading input reports.
    return dev->transport() == qzsim::Transport::Driver ? dev->outstandingNotifications() > 0 : readingInput(*dev);
  }

  // A report once the monitor waits for one, so that none is folded into a later one.
  void raise(uint8_t state) {
    // Waiting until the monitor listens keeps a report from being queued too early, where it could
    // be merged with a later one.
    ASSERT_TRUE(eventually([&] { return listening(); }));
    if (dev->transport() == qzsim::Transport::Hid)
      dev->queueInput({state, 0, 0, 0, 0});
    else
      dev->raiseTouchState(state);
  }
};

// Matches a local timestamp with milliseconds and a UTC offset, followed by a space, at the start
// of the text.
const std::regex kStamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )");

class MonitorOn : public Monitor, public ::testing::WithParamInterface<qzsim::Transport> {};

TEST_P(MonitorOn, CountsChangesIntoJsonAndTheLogFile) {
  serve(GetParam());
  { std::ofstream(work + "/touch.log") << "earlier line\n"; }
  // --count 3 stops after three changes. In the sequence 0x8A, 0x8A, 0x55, 0x0A, 0x8A, the
  // repeated 0x8A changes nothing and 0x55 is not a report. That gives three changes and four
  // reports.
  pid_t pid = start({"monitor", transportOption, "--json", "--log", "touch.log", "--count", "3"});
  // A repeat of the present state and an unknown byte change nothing.
  for (uint8_t s : {0x8A, 0x8A, 0x55, 0x0A, 0x8A}) raise(s);
  Result r = finish(pid);
  ASSERT_EQ(r.rc, 0) << r.err;

  std::vector<std::string> lines = splitLines(r.out);
  // Five JSON lines: start, three changes, end.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  std::vector<Json> j;
  for (const auto& l : lines) j.push_back(parse(l));
  EXPECT_EQ(j[0]["event"].get<std::string>(), "start");
  // The driver transport is named "driver-usb" in the output.
  EXPECT_EQ(j[0]["transport"].get<std::string>(), GetParam() == qzsim::Transport::Driver ? "driver-usb" : "hid");
  EXPECT_EQ(j[0]["path"].get<std::string>(), dev->path());
  struct Want {
    const char* event;
    int report, changes, disabled, enabled;
  };
  // These are the running totals after each change. The first disabled gives changes 1 and
  // disabled 1, enabled gives 2 and enabled 1, and the second disabled gives 3 and disabled 2.
  const Want want[] = {{"disabled", 0x8A, 1, 1, 0}, {"enabled", 0x0A, 2, 1, 1}, {"disabled", 0x8A, 3, 2, 1}};
  for (int i = 0; i < 3; ++i) {
    const Json& e = j[size_t(i) + 1];
    EXPECT_EQ(e["event"].get<std::string>(), want[i].event) << i;
    EXPECT_EQ(e["report"].get<double>(), want[i].report) << i;
    EXPECT_EQ(e["changes"].get<double>(), want[i].changes) << i;
    EXPECT_EQ(e["disabledCount"].get<double>(), want[i].disabled) << i;
    EXPECT_EQ(e["enabledCount"].get<double>(), want[i].enabled) << i;
    // kStamp needs a trailing space, so one is added to the bare time value before matching.
    EXPECT_TRUE(std::regex_search(e["time"].get<std::string>() + " ", kStamp)) << e["time"].get<std::string>();
  }
  // The time disabled: the one finished period, counted once.
  EXPECT_FALSE(j[1].contains("episodeSeconds"));
  // Only the enabled event closes a disabled period, so it alone carries episodeSeconds, and the
  // total equals that episode. The second disabled event opens a new period and adds nothing yet.
  EXPECT_GE(j[2]["episodeSeconds"].get<double>(), 0);
  EXPECT_EQ(j[2]["disabledSeconds"].get<double>(), j[2]["episodeSeconds"].get<double>());
  EXPECT_EQ(j[3]["disabledSeconds"].get<double>(), j[2]["disabledSeconds"].get<double>());
  const Json& end = j[4];
  EXPECT_EQ(end["event"].get<std::string>(), "end");
  EXPECT_EQ(end["reason"].get<std::string>(), "count");
  EXPECT_EQ(end["changes"].get<double>(), 3);
  EXPECT_EQ(end["reports"].get<double>(), 4);  // 0x55 is no report
  EXPECT_EQ(end["state"].get<std::string>(), "disabled");
  // The end total may be larger than the last event's, since the state is still disabled at the
  // end.
  EXPECT_GE(end["disabledSeconds"].get<double>(), j[3]["disabledSeconds"].get<double>());

  // The log keeps what was there and gains the same story as text.
  std::vector<std::string> log = splitLines(slurp(work + "/touch.log"));
  // Six lines: the earlier line plus start, three changes and end. The first change shows 0.000 s
  // because no disabled period had ended yet.
  ASSERT_EQ(log.size(), 6u) << slurp(work + "/touch.log");
  EXPECT_EQ(log[0], "earlier line");
  const char* const says[] = {
      " watching QZ4321A (",
      " touch disabled (palm or water on the panel); changes 1, disabled 1, enabled 0, 0.000 s disabled in all",
      " touch enabled after ",
      " touch disabled (palm or water on the panel); changes 3, disabled 2, enabled 1, ",
      " end (count reached): 3 changes, disabled 2, enabled 1, ",
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(std::regex_search(log[size_t(i) + 1], kStamp)) << log[size_t(i) + 1];
    EXPECT_NE(log[size_t(i) + 1].find(says[i]), std::string::npos) << log[size_t(i) + 1];
  }
  // Log lines end with a bare newline, so no carriage return is left after splitting.
  EXPECT_EQ(log[5].find("\r"), std::string::npos);
}

TEST_P(MonitorOn, SigtermEndsWithASummary) {
  serve(GetParam());
  pid_t pid = start({"monitor", transportOption});
  raise(0x8A);
  ASSERT_TRUE(eventually([&] { return slurp(work + "/stdout").find("touch disabled") != std::string::npos; }));
  // Here SIGTERM gives status 0. Standard output has two lines, the change and the summary, while
  // the "watching" line goes to standard error.
  kill(pid, SIGTERM);
  Result r = finish(pid);
  EXPECT_EQ(r.rc, 0) << r.err;
  std::vector<std::string> lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_NE(lines[1].find(" end (terminated): 1 changes, disabled 1, enabled 0, "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("; touch disabled now"), std::string::npos) << lines[1];
  EXPECT_NE(r.err.find("watching QZ4321A"), std::string::npos) << r.err;
}

// The name generator appends "Driver" or "Hid" to each test name.
INSTANTIATE_TEST_SUITE_P(Transports, MonitorOn,
                         ::testing::Values(qzsim::Transport::Driver, qzsim::Transport::Hid),
                         [](const auto& info) { return info.param == qzsim::Transport::Driver ? "Driver" : "Hid"; });

TEST_F(Monitor, EndsWhenTimeIsUpOrTheControllerGoes) {
  serve(qzsim::Transport::Driver);
  // No transport flag is given, and the only controller served is the driver object. Without a
  // change within 0.2 s, the end reason is "time" and the state stays "unknown".
  Result quiet = run({"monitor", "--for", "0.2", "--json"});
  ASSERT_EQ(quiet.rc, 0) << quiet.err;
  std::vector<std::string> lines = splitLines(quiet.out);
  ASSERT_EQ(lines.size(), 2u) << quiet.out;
  Json end = parse(lines[1]);
  EXPECT_EQ(end["reason"].get<std::string>(), "time");
  EXPECT_EQ(end["changes"].get<double>(), 0);
  EXPECT_EQ(end["state"].get<std::string>(), "unknown");

  pid_t pid = start({"monitor"});
  ASSERT_TRUE(eventually([&] { return listening(); }));
  // Removing the device once the monitor listens must end the run with status 1 and a summary that
  // gives the reason.
  dev->remove();
  Result gone = finish(pid);
  EXPECT_EQ(gone.rc, 1);
  EXPECT_NE(gone.err.find("went away"), std::string::npos) << gone.err;
  EXPECT_NE(gone.out.find(" end (the controller stopped reporting): 0 changes"), std::string::npos) << gone.out;
}

TEST_F(Monitor, RefusesWhatItCannotWatch) {
  auto& serial = sim.addSerial(qzsim::Controller{});
  sim.start();
  sim.exportEnvironment();
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* says;
  };
  // The serial controller gives status 2 and --driver gives status 3. An empty says string is
  // found at position 0 of any text, so the last two cases only check the status.
  const Case cases[] = {
      {{"monitor", "--serial", serial.path()}, 2, "sends no touch-state reports"},
      {{"monitor", "--driver"}, 3, "no controller found"},
      {{"monitor", "--count", "0"}, 2, ""},
      {{"monitor", "--for", "-1"}, 2, ""},
  };
  for (const auto& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args.back() << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST_F(Monitor, UnwritableLogFileStopsBeforeWatching) {
  serve(qzsim::Transport::Hid);
  // Status 1 with nothing on standard output shows the run stopped before it watched.
  Result r = run({"monitor", "--log", "/nonexistent/dir/touch.log", "--for", "5"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("cannot open the log file /nonexistent/dir/touch.log"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
}

bool journalReachable() {
  struct stat st{};
  // Checks that journald's socket path exists and is a socket.
  return stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

TEST_F(Monitor, SyslogReachesTheJournal) {
  if (!journalReachable()) GTEST_SKIP() << "no journald socket at /run/systemd/journal/socket";
  if (std::system("command -v journalctl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no journalctl to read it back";
  serve(qzsim::Transport::Hid);
  pid_t pid = start({"monitor", "--syslog", "--count", "1"});
  raise(0x8A);
  Result r = finish(pid);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err.find("system log cannot be reached"), std::string::npos) << r.err;
  // The entry carries the device as a field of its own; the journal may take a moment.
  const std::string query = "journalctl -q -o cat SYSLOG_IDENTIFIER=qztool QZ_EVENT=disabled 'QZ_DEVICE=" +
                            dev->path() + "' > '" + work + "/journal.txt' 2>/dev/null";
  // Retried because the journal may not show the entry at once.
  EXPECT_TRUE(eventually([&] {
    return std::system(query.c_str()) == 0 && slurp(work + "/journal.txt").find("touch disabled") != std::string::npos;
  }));
}

// Runs only on a machine without journald. The second search starts past the first match, so a
// second warning would be found. Standard output still gets its three lines: two changes and the
// end.
TEST_F(Monitor, SyslogOutOfReachIsSaidOnceAndTheRestGoesOn) {
  if (journalReachable()) GTEST_SKIP() << "journald runs here; this is the machine without it";
  serve(qzsim::Transport::Hid);
  pid_t pid = start({"monitor", "--syslog", "--count", "2"});
  raise(0x8A);
  raise(0x0A);
  Result r = finish(pid);
  ASSERT_EQ(r.rc, 0) << r.err;
  size_t first = r.err.find("the system log cannot be reached");
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("the system log cannot be reached", first + 1), std::string::npos) << r.err;
  EXPECT_EQ(splitLines(r.out).size(), 3u) << r.out;
}

}  // namespace
