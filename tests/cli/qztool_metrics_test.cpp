// qztool monitor --metrics: the Prometheus text file, its atomic replacement, and what the
// monitor writes into it as the touch state changes.
#include <sys/stat.h>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <regex>

#include "metrics_sink.h"
#include "qztool_fixture.h"

namespace qztooltest {
namespace {

using qztool::TouchMetrics;

// The samples of a metrics text, "name{labels}" -> value; fails the test on any line that
// is not a sample, a HELP or a TYPE, or a sample whose metric has no HELP and TYPE before it.
std::map<std::string, std::string> samples(const std::string& text) {
  static const std::regex kSample(R"(^([a-z_]+)(\{[a-z_]+="([^"\\]|\\.)*"(,[a-z_]+="([^"\\]|\\.)*")*\})? (\S+)$)");
  static const std::regex kMeta(R"(^# (HELP|TYPE) ([a-z_]+) (.+)$)");
  std::map<std::string, std::string> out;
  std::map<std::string, int> described;
  if (!text.empty()) {
    EXPECT_EQ(text.back(), '\n');  // empty: not written yet
  }
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, kMeta)) {
      ++described[m[2]];
    } else if (std::regex_match(line, m, kSample)) {
      EXPECT_EQ(described[m[1]], 2) << "no HELP and TYPE before " << line;
      out[m[1].str() + m[2].str()] = m[6];
    } else {
      ADD_FAILURE() << "not a metrics line: '" << line << "'";
    }
  }
  return out;
}

TEST(MetricsText, StateAndPresenceAsSeries) {
  struct Case {
    bool present;
    int state;
    const char *unknown, *enabled, *disabled;
  };
  const Case cases[] = {{true, -1, "1", "0", "0"}, {true, 0, "0", "1", "0"}, {true, 1, "0", "0", "1"},
                        {false, 1, "0", "0", "1"}};
  for (const Case& c : cases) {
    TouchMetrics m;
    m.present = c.present, m.state = c.state;
    m.model = "QZ4321A", m.path = "p", m.transport = "hid";
    auto s = samples(qztool::formatMetrics(m));
    EXPECT_EQ(s["qz_touch_state{state=\"unknown\"}"], c.unknown) << c.state;
    EXPECT_EQ(s["qz_touch_state{state=\"enabled\"}"], c.enabled) << c.state;
    EXPECT_EQ(s["qz_touch_state{state=\"disabled\"}"], c.disabled) << c.state;
    EXPECT_EQ(s["qz_controller_present"], c.present ? "1" : "0");
    // The info series exists only while a controller is watched.
    EXPECT_EQ(s.count("qz_controller_info{model=\"QZ4321A\",path=\"p\",transport=\"hid\"}"), c.present ? 1u : 0u);
  }
}

TEST(MetricsText, CountsTimesAndHostileLabels) {
  TouchMetrics m;
  m.present = true, m.state = 1;
  // A HID path holds backslashes; a controller's model text is not trusted.
  m.path = R"(\\?\hid#vid_7a3d&pid_7480#sim0)";
  m.model = "QZ\"1\"\nx";
  m.transport = "hid";
  m.disabledCount = 3, m.enabledCount = 2;
  m.disabledSeconds = 12.3456;
  m.lastChange = 1765500000.25;
  auto s = samples(qztool::formatMetrics(m));
  EXPECT_EQ(s["qz_touch_disabled_total"], "3");
  EXPECT_EQ(s["qz_touch_enabled_total"], "2");
  EXPECT_EQ(s["qz_touch_disabled_seconds_total"], "12.346");
  EXPECT_EQ(s["qz_touch_last_change_timestamp_seconds"], "1765500000.250");
  EXPECT_EQ(s.count(R"(qz_controller_info{model="QZ\"1\"\nx",path="\\\\?\\hid#vid_7a3d&pid_7480#sim0",transport="hid"})"),
            1u);
  // Nonsense times never become negative or "nan" in the file.
  m.disabledSeconds = -1;
  m.lastChange = std::nan("");
  s = samples(qztool::formatMetrics(m));
  EXPECT_EQ(s["qz_touch_disabled_seconds_total"], "0.000");
  EXPECT_EQ(s["qz_touch_last_change_timestamp_seconds"], "0.000");
}

class ReplaceFile : public Qztool {
 protected:
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    DIR* d = opendir(work.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    if (d) closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ReplaceFile, ReplacesByRenameReadableByOthers) {
  const std::string path = work + "/qz.prom";
  { std::ofstream(path) << "old contents\n"; }
  // A reader that opened the old file keeps reading all of it: the new file is another one.
  std::ifstream reader(path);
  std::string error;
  ASSERT_TRUE(qztool::replaceFile(path, "new\n", &error)) << error;
  EXPECT_EQ(slurp(path), "new\n");
  std::string old((std::istreambuf_iterator<char>(reader)), {});
  EXPECT_EQ(old, "old contents\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(entries(), std::vector<std::string>{"qz.prom"});  // no temporary file left
}

TEST_F(ReplaceFile, FailuresNameThePathAndLeaveNothing) {
  ASSERT_EQ(mkdir((work + "/taken.prom").c_str(), 0755), 0);
  struct Case {
    std::string path, says;
  };
  const Case cases[] = {{work + "/missing/qz.prom", "cannot create a file in " + work + "/missing"},
                        {work + "/taken.prom", "cannot replace " + work + "/taken.prom"},
                        {work + "/", "names a directory"}};
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(qztool::replaceFile(c.path, "x\n", &error)) << c.path;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"taken.prom"});
}

// The monitor keeps the file up to date: at the start, at every change, at the end.
class MonitorMetrics : public Qztool {
 protected:
  // A report once the monitor reads input reports, so that none is folded into another.
  void raise(qzsim::Device& dev, uint8_t state) {
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : dev.requests())
        if (r.op == qzsim::kReadInput) return true;
      return false;
    }));
    dev.queueInput({state, 0, 0, 0, 0});
  }
};

TEST_F(MonitorMetrics, FollowsTheTouchState) {
  qzsim::Device& dev = serveHid();
  const std::string file = work + "/kiosk.prom";
  pid_t pid = start({"monitor", "--hid", "--metrics", "kiosk.prom", "--count", "2"});
  ASSERT_TRUE(eventually([&] { return samples(slurp(file))["qz_controller_present"] == "1"; })) << slurp(file);
  auto s = samples(slurp(file));
  EXPECT_EQ(s["qz_touch_state{state=\"unknown\"}"], "1");
  EXPECT_EQ(s["qz_touch_disabled_total"], "0");
  EXPECT_EQ(s["qz_touch_last_change_timestamp_seconds"], "0.000");
  EXPECT_EQ(s.count("qz_controller_info{model=\"QZ4321A\",path=\"" + std::regex_replace(dev.path(), std::regex(R"(\\)"), R"(\\)") +
                    "\",transport=\"hid\"}"),
            1u)
      << slurp(file);

  const double before = double(time(nullptr));
  raise(dev, 0x8A);
  ASSERT_TRUE(eventually([&] { return samples(slurp(file))["qz_touch_disabled_total"] == "1"; })) << slurp(file);
  s = samples(slurp(file));
  EXPECT_EQ(s["qz_touch_state{state=\"disabled\"}"], "1");
  EXPECT_GE(std::stod(s["qz_touch_last_change_timestamp_seconds"]), before - 1);
  EXPECT_LE(std::stod(s["qz_touch_last_change_timestamp_seconds"]), double(time(nullptr)) + 1);

  raise(dev, 0x0A);
  Result r = finish(pid);
  ASSERT_EQ(r.rc, 0) << r.err;
  s = samples(slurp(file));
  EXPECT_EQ(s["qz_touch_state{state=\"enabled\"}"], "1");
  EXPECT_EQ(s["qz_touch_enabled_total"], "1");
  EXPECT_GE(std::stod(s["qz_touch_disabled_seconds_total"]), 0);  // one short period, rounded to ms
}

TEST_F(MonitorMetrics, UnwritableFileStopsBeforeWatching) {
  serveHid();
  Result r = run({"monitor", "--hid", "--metrics", "/nonexistent/dir/qz.prom", "--for", "5"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("metrics not written: cannot create a file in /nonexistent/dir"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
}

}  // namespace
}  // namespace qztooltest
