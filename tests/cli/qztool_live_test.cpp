// qztool record, test and view against the station scenario: a panel with a broken node
// (sensor 3, driver 5) and a noisy one (sensor 8, driver 12).
#include <nlohmann/json.hpp>

#include <filesystem>

#include "qztool_fixture.h"

namespace qztooltest {
namespace {

using Doc = nlohmann::json;

// Both paths are built from the directory the build passes in as QZ_SCENARIO_DIR. Every Live test
// loads the same station scenario, and the limits file serves the test command.
const std::string kStation = std::string(QZ_SCENARIO_DIR) + "/station.scenario";
const std::string kLimits = std::string(QZ_SCENARIO_DIR) + "/station.limits";

// Splits text at each newline with getline. A last line without a newline is still kept, and an
// empty text gives no lines. The tests compare these counts with the number of records a command
// wrote.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// A fixture that drives the tool against the whole station scenario instead of one served device.
class Live : public Qztool {
 protected:
  void SetUp() override {
    // The base SetUp runs first. Then the scenario is loaded, started and exported in that order,
    // all before any test body calls run.
    Qztool::SetUp();
    sim.loadScenario(kStation);
    sim.start();
    sim.exportEnvironment();
  }
};

// Each kind records four frames to a JSON-lines file: one header, four frame lines and one end
// record make the six lines checked below. Raw counts stay at zero or above, while delta values
// are signed.
TEST_F(Live, RecordWritesAHeaderEveryFrameAndTheEnd) {
  struct Case {
    const char* kind;
    bool signedValues;
  } cases[] = {{"raw", false}, {"delta", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.kind);
    auto r = run({"record", "--hid", "--kind", k.kind, "--frames", "4", "-o", "rec.jsonl"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("4 frames in"), std::string::npos) << r.err;
    auto ls = lines(slurp(work + "/rec.jsonl"));
    ASSERT_EQ(ls.size(), 6u);
    // ls[0] is the header and ls[5] the end record. The frames are ls[1] to ls[4], numbered from
    // 1.
    Doc head = Doc::parse(ls[0]), end = Doc::parse(ls[5]);
    EXPECT_EQ(head["schemaVersion"], 1);
    EXPECT_EQ(head["kind"], k.kind);
    EXPECT_EQ(head["sensors"], 12);
    EXPECT_EQ(end["event"], "end");
    EXPECT_EQ(end["reason"], "count");
    EXPECT_EQ(end["frames"], 4);
    bool negative = false;
    for (int i = 1; i <= 4; ++i) {
      Doc f = Doc::parse(ls[size_t(i)]);
      EXPECT_EQ(f["frame"], i);
      // Each frame holds a 12 by 16 mutual matrix, two sector values in its first row and one
      // total drive per sensor row.
      ASSERT_EQ(f["mutual"].size(), 12u);
      ASSERT_EQ(f["mutual"][0].size(), 16u);
      EXPECT_EQ(f["sector"][0].size(), 2u);
      EXPECT_EQ(f["totalDrive"].size(), 12u);
      // negative can only turn true, so one value below zero in any frame of the run is enough.
      for (const auto& row : f["mutual"])
        for (const auto& v : row) negative = negative || v.get<int>() < 0;
      // Only raw values are held against the absolute bound of 2000. Delta values are measured
      // from a baseline, so the bound does not apply to them.
      if (!k.signedValues) {
        EXPECT_LT(f["mutual"][3][5].get<int>(), 2000);  // the broken node
      }
    }
    // The noisy node swings both ways around its baseline: a signed delta shows it.
    EXPECT_EQ(negative, k.signedValues);
  }
}

// Records with the default kind, so the file has one header row and three data rows. The width 3 +
// 12 * 19 is three leading columns (frame, time, seconds) plus 19 columns for each of 12 sensors:
// 3 + 228 = 231.
TEST_F(Live, RecordCsvHasOneColumnPerNode) {
  auto r = run({"record", "--hid", "--frames", "3", "-o", "rec.csv"});
  ASSERT_EQ(r.rc, 0) << r.err;
  auto ls = lines(slurp(work + "/rec.csv"));
  ASSERT_EQ(ls.size(), 4u);
  // The column count is the number of commas plus one, so an empty line counts as one column.
  auto columns = [](const std::string& l) { return std::count(l.begin(), l.end(), ',') + 1; };
  EXPECT_EQ(columns(ls[0]), 3 + 12 * 19);
  EXPECT_EQ(ls[0].substr(0, 28), "frame,time,seconds,s0d0,s0d1");
  for (size_t i = 1; i < ls.size(); ++i) EXPECT_EQ(columns(ls[i]), 3 + 12 * 19) << i;
}

TEST_F(Live, RecordKeepsEveryCompleteFrameWhenInterrupted) {
  // Each expected status is 128 plus the signal number: SIGINT gives 130 and SIGTERM gives 143.
  for (auto [sig, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(sig);
    // The previous case's file is removed, so the wait below only sees lines from this run.
    std::remove((work + "/rec.jsonl").c_str());
    pid_t pid = start({"record", "--hid", "-o", "rec.jsonl"});
    // Four lines on disk mean the header and at least three frames were written before the signal.
    // After the end record is added, the file has at least five lines.
    ASSERT_TRUE(eventually([&] { return lines(slurp(work + "/rec.jsonl")).size() >= 4; }));
    kill(pid, sig);
    auto r = finish(pid);
    EXPECT_EQ(r.rc, code) << r.err;
    auto ls = lines(slurp(work + "/rec.jsonl"));
    ASSERT_GE(ls.size(), 5u);
    // accept reports whether a line parses as JSON without throwing, so a half-written line fails
    // here instead of aborting the loop.
    for (const auto& l : ls) EXPECT_TRUE(Doc::accept(l)) << l;  // no line cut in the middle
    Doc end = Doc::parse(ls.back());
    EXPECT_EQ(end["reason"], "signal");
    // The line count minus the header and the end record must equal the frames the tool counted.
    // This shows that every complete frame on disk is accounted for.
    EXPECT_EQ(end["frames"].get<size_t>(), ls.size() - 2);
  }
}

TEST_F(Live, RecordRefusesDurationsThatCannotEnd) {
  // Each duration is not a number, is unbounded, is not positive or is far too large. All of them
  // must give exit status 2.
  for (const char* d : {"nan", "inf", "0", "-1", "1e300"}) {
    auto r = run({"record", "--hid", "--for", d});
    EXPECT_EQ(r.rc, 2) << d << ": " << r.err;
  }
}

TEST_F(Live, NumbersThatCannotBeMetAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"test", "--hid", "--noise-limit", "nan"},   {"test", "--hid", "--limits", kLimits, "--tolerance", "inf"},
      {"monitor", "--hid", "--for", "nan"},        {"monitor", "--hid", "--for", "9.3e9"},
      {"monitor", "--hid", "--for", "0"}};
  for (const auto& args : cases) {
    auto r = run(args);
    // The message joins the subcommand, the third argument and the last one, which are enough to
    // tell the cases apart.
    EXPECT_EQ(r.rc, 2) << args[0] << " " << args[2] << " " << args.back() << ": " << r.err;
  }
}

TEST_F(Live, StationTestFindsTheBrokenAndTheNoisyNode) {
  auto r = run({"test", "--hid", "--limits", kLimits, "--noise-limit", "20", "--json", "--junit", "j.xml",
                "--png", "t.png"});
  // Exit status 1 is a failed panel, not an error. The failures come in a fixed order: the limits
  // failure at sensor 3, driver 5, then the noise failure at sensor 8, driver 12.
  EXPECT_EQ(r.rc, 1) << r.err;
  Doc j = Doc::parse(r.out);
  EXPECT_EQ(j["pass"], false);
  ASSERT_EQ(j["failures"].size(), 2u) << r.out;
  EXPECT_EQ(j["failures"][0]["sensor"], 3);
  EXPECT_EQ(j["failures"][0]["driver"], 5);
  EXPECT_EQ(j["failures"][0]["check"], "limits");
  EXPECT_EQ(j["failures"][1]["sensor"], 8);
  EXPECT_EQ(j["failures"][1]["driver"], 12);
  EXPECT_EQ(j["failures"][1]["check"], "noise");
  const std::string xml = slurp(work + "/j.xml");
  EXPECT_NE(xml.find("failures=\"2\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("s3 d5"), std::string::npos);
  // A PNG file starts with one non-text byte followed by "PNG", so bytes 1 to 3 are compared.
  EXPECT_EQ(slurp(work + "/t.png").substr(1, 3), "PNG");

  // Wider limits for the broken node and no noise check: the panel passes.
  { std::ofstream(work + "/ok.limits") << "*,*,2900,3150\n3,5,1400,1600  # known low node\n"; }
  // This file has a wildcard row for every node and an override row for sensor 3, driver 5, with a
  // trailing # comment. No --noise-limit is passed, so the noisy node is not checked.
  r = run({"test", "--hid", "--limits", work + "/ok.limits"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("PASS"), std::string::npos);
}

TEST_F(Live, StationTestContinuesTheProductionSerialNumber) {
  // Both runs append to the same product file, so the serial number continues from 1 to 2 instead
  // of starting again.
  for (int i = 0; i < 2; ++i) {
    auto r = run({"test", "--hid", "--limits", kLimits, "--product-file", "result.txt", "--stdev-file", "stdev.txt"});
    EXPECT_EQ(r.rc, 1) << r.err;
  }
  const std::string product = slurp(work + "/result.txt");
  // "流水號" (serial number) in Big5, then 1 and 2.
  const std::string serial = "\xAC\x79\xA4\xF4\xB8\xB9,";
  EXPECT_NE(product.find(serial + "1\r\n"), std::string::npos);
  EXPECT_NE(product.find(serial + "2\r\n"), std::string::npos);
  EXPECT_NE(product.find(",*15"), std::string::npos) << "the broken node is marked";
  const std::string stdev = slurp(work + "/stdev.txt");
  // The stdev file states the same panel shape seen in the frames: 16 drivers, 12 sensors and 2
  // sectors, with CRLF line ends.
  EXPECT_NE(stdev.find("Test Count = 16\r\n"), std::string::npos);
  EXPECT_NE(stdev.find("Driver: 16, Sensor: 12, Sector: 2\r\n"), std::string::npos);
}

TEST_F(Live, StationTestRefusesABadLimitsFile) {
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {{"*,*,3000\n", "line 1: 4 fields"},
               {"# fine\n12,*,1,2\n", "line 2: sensor '12'"},
               {"*,*,5,1\n", "MIN <= MAX"},
               {"*,*,nan,5\n", "MIN <= MAX"}};
  for (const auto& k : cases) {
    { std::ofstream(work + "/bad.limits") << k.text; }
    auto r = run({"test", "--hid", "--limits", work + "/bad.limits"});
    EXPECT_EQ(r.rc, 6) << k.text;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
  }
}

// The live view under tmux: keys, a snapshot, and the terminal given back on every way out.
class View : public Live {
 public:
  // tmux -L names a server socket. Adding the process id keeps concurrent test processes from
  // sharing one server.
  std::string socket;
  void SetUp() override {
    // The check runs before Live::SetUp, so a skipped test starts no simulator.
    if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    Live::SetUp();
    socket = "qzview" + std::to_string(getpid());
  }
  void TearDown() override {
    // socket stays empty when SetUp skipped early, so no tmux call is made then.
    if (!socket.empty()) tmux("kill-server");
    Live::TearDown();
  }
  // Returns the status from system. All tmux output is thrown away.
  int tmux(const std::string& args) { return system(("tmux -L " + socket + " " + args + " >/dev/null 2>&1").c_str()); }
  std::string pane() {
    const std::string file = work + "/pane";
    // capture-pane -p prints the visible screen. It is sent through a file because system returns
    // no output.
    system(("tmux -L " + socket + " capture-pane -p > '" + file + "' 2>/dev/null").c_str());
    return slurp(file);
  }
  void startView(const std::string& args) {
    // The escaped \$? reaches the pane's shell as $?, so rc holds the view's own exit status.
    // VIEW-ENDED marks the end, and sleep 60 keeps the pane alive so its final screen can still be
    // captured.
    const std::string cmd = "cd '" + work + "' && env QZ_NO_REAL_HID=1 QZ_VIRTUAL_HID_DIR='" + sim.hidDir() +
                            "' COLORTERM=truecolor " + QZTOOL_PATH + " view --hid " + args +
                            "; echo \\$? > rc; echo VIEW-ENDED; sleep 60";
    ASSERT_EQ(tmux("new-session -d -x 120 -y 30 \"" + cmd + "\""), 0);
    // "frames/s" on screen shows the view is already drawing frames, so keys sent after this reach
    // a running view.
    ASSERT_TRUE(eventually([&] { return pane().find("frames/s") != std::string::npos; })) << pane();
  }
  // The view is the child of the pane's shell.
  void unplug() { sim.devices().front()->remove(); }
  void signalView(const char* sig) {
    // pkill -P only matches processes whose parent is the pane's shell and whose name is qztool.
    system(("pkill -" + std::string(sig) + " -P \"$(tmux -L " + socket + " list-panes -F '#{pane_pid}')\" qztool").c_str());
  }
  std::string exitCode() {
    // The marker is printed after rc is written, so rc is complete once the marker is seen. Only
    // its first line, the status number, is returned.
    EXPECT_TRUE(eventually([&] { return pane().find("VIEW-ENDED") != std::string::npos; })) << pane();
    std::string rc = slurp(work + "/rc");
    return rc.substr(0, rc.find('\n'));
  }
};

TEST_F(View, KeysSwitchTheViewAndSaveASnapshot) {
  // 'd' switches to delta, 's' saves a snapshot and 'q' quits with status 0. The snapshot is taken
  // in delta, so exactly one PNG and one CSV end in -delta.
  startView("");
  EXPECT_NE(pane().find(" raw"), std::string::npos);
  tmux("send-keys d");
  ASSERT_TRUE(eventually([&] { return pane().find(")  delta") != std::string::npos; })) << pane();
  tmux("send-keys s");
  ASSERT_TRUE(eventually([&] { return pane().find("saved qztool-view-") != std::string::npos; })) << pane();
  tmux("send-keys q");
  EXPECT_EQ(exitCode(), "0");
  // The alternate screen is gone: the heat map's header is no longer on the screen.
  EXPECT_EQ(pane().find("[r]aw [b]aseline"), std::string::npos) << pane();
  int pngs = 0, csvs = 0;
  for (const auto& e : std::filesystem::directory_iterator(work)) {
    const std::string name = e.path().filename();
    pngs += name.find("-delta.png") != std::string::npos;
    csvs += name.find("-delta.csv") != std::string::npos;
  }
  EXPECT_EQ(pngs, 1);
  EXPECT_EQ(csvs, 1);
}

TEST_F(View, EveryWayOutRestoresTheTerminal) {
  struct Case {
    const char* name;
    std::function<void(View*)> end;
    const char* code;
  } cases[] = {
      {"Ctrl+C", [](View* v) { v->tmux("send-keys C-c"); }, "130"},
      {"SIGTERM", [](View* v) { v->signalView("TERM"); }, "143"},
      {"removed", [](View* v) { v->unplug(); }, "1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case starts a fresh tmux server. The old one is killed and waited for, and rc is
    // removed so that exitCode cannot read the previous case's status.
    tmux("kill-server");
    ASSERT_TRUE(eventually([&] { return tmux("has-session") != 0; }));
    std::remove((work + "/rc").c_str());
    startView("");
    k.end(this);
    // The expected statuses are 130 for Ctrl+C, 143 for SIGTERM and 1 when the device is
    // unplugged.
    EXPECT_EQ(exitCode(), k.code) << pane();
    EXPECT_EQ(pane().find("[r]aw [b]aseline"), std::string::npos) << pane();
  }
}

}  // namespace
}  // namespace qztooltest
