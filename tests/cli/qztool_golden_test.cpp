// qztool golden: a golden sample taken from a simulated panel, shown, compared again, and
// damaged files refused with their name.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "qztool_fixture.h"

namespace {

using qztooltest::Json;
using qztooltest::Qztool;
using qztooltest::Result;
using qztooltest::slurp;

// A panel with 3 sensor lines and 4 driver lines, whose table holds 9 values.
qzsim::Controller smallPanel() {
  qzsim::Controller c;
  c.sensor.sensorLines = 3;
  c.sensor.driverLines = 4;
  return c;
}

TEST_F(Qztool, GoldenRoundTripAndCompare) {
  auto& dev = serveHid(smallPanel());
  Result raw = run({"raw", "--json"});
  ASSERT_EQ(raw.rc, 0) << raw.err;
  // The raw frame is read first so the golden table can be compared with it value by value.
  const Json frame = json(raw)["mutual"];

  Result w = run({"golden", "write", "g.csv"});
  ASSERT_EQ(w.rc, 0) << w.err;
  EXPECT_NE(w.out.find("3 sensor x 4 driver lines"), std::string::npos) << w.out;
  const std::string file = slurp(work + "/g.csv");
  // The file opens with the family in brackets and a CRLF line ending.
  EXPECT_EQ(file.substr(0, 8), "[KRXM]\r\n");
  EXPECT_NE(file.find("SensorPinNumber:,3\r\nDriverPinNumber:,4\r\n[Golden Sample]\r\n0,1,2,3,\r\n1,"),
            std::string::npos) << file;

  Result show = run({"golden", "show", "g.csv", "--json"});
  ASSERT_EQ(show.rc, 0) << show.err;
  Json s = json(show);
  EXPECT_EQ(s["kind"].get<std::string>(), "diagnostic");
  EXPECT_EQ(s["sensors"].get<double>(), 3);
  EXPECT_EQ(s["drivers"].get<double>(), 4);
  // Rows hold 3 values in the table and 4 in the frame. Flat index k = 5, for example, compares
  // values[1][2] with frame[1][1].
  ASSERT_EQ(s["values"].size(), 3u);
  // The table keeps the frame's first S x (D - 1) values, in order.
  for (size_t k = 0; k < 9; ++k)
    EXPECT_EQ(s["values"][k / 3][k % 3].get<double>(), frame[k / 4][k % 4].get<double>()) << k;

  Result same = run({"golden", "read", "g.csv"});
  EXPECT_EQ(same.rc, 0) << same.out << same.err;
  // A sample read back from an unchanged panel is within the default 10% at all nine values.
  EXPECT_NE(same.out.find("9 of 9 values within 10%"), std::string::npos) << same.out;

  // A hand on the panel: the touched nodes read lower and fall outside.
  dev.modify([](qzsim::ControllerModel& m) {
    // A touch centred at row 1, column 1 with radius 0.6 and depth 1500 lowers the values near
    // that node.
    m.desc().sensor.touch = true;
    m.desc().sensor.touchRow = 1;
    m.desc().sensor.touchColumn = 1;
    m.desc().sensor.touchRadius = 0.6f;
    m.desc().sensor.touchDepth = 1500;
  });
  Result off = run({"golden", "read", "g.csv", "--json"});
  // Exit code 1 means some values fall outside the tolerance.
  EXPECT_EQ(off.rc, 1) << off.err;
  Json o = json(off);
  bool touched = false;  // sensor 1, driver 1: value 5 of the frame
  for (const Json& x : o["outside"])
    if (x["sensor"].get<double>() == 1 && x["driver"].get<double>() == 1) touched = x["index"].get<double>() == 5 && x["percent"].get<double>() < -10;
  EXPECT_TRUE(touched) << off.out;
  EXPECT_LT(o["outside"].size(), 9u) << "the untouched corner stays within: " << off.out;
  // At 1000 percent the touched values are within again.
  EXPECT_EQ(run({"golden", "read", "g.csv", "--tolerance", "1000"}).rc, 0);
}

TEST_F(Qztool, GoldenFilesThatAreNotSoundNameTheFile) {
  serveHid(smallPanel());
  ASSERT_EQ(run({"golden", "write", "good.csv"}).rc, 0);
  const std::string good = slurp(work + "/good.csv");
  // The offset of the table line, used to build files that keep the header but replace the table.
  const size_t table = good.find("[Golden Sample]");
  struct Case {
    const char* name;
    std::string text;
    const char* says;
  };
  // The offset just after the CRLF before the row labelled 3, so a prefix cut here stops before
  // the last row.
  const size_t lastRow = good.rfind("\r\n3,") + 2;
  const Case cases[] = {
      {"cut.csv", good.substr(0, lastRow), "the table ends early"},
      {"short.csv", good.substr(0, lastRow) + "3,1,2,\r\n", "holds 3 items, 4 comma-ended items expected"},
      {"nolabel.csv", good.substr(0, table) + "[Golden Sample]\r\n0,1,2,3,\r\n7,1,2,3,\r\n", "'7' is not the label 1"},
      {"value.csv", good.substr(0, lastRow) + "3,1,2,x,\r\n", "'x' is not a value from 0 to 65535"},
      {"notable.csv", good.substr(0, table), "no [Golden Sample] line"},
      {"zero.csv", "SensorPinNumber:,0\r\nDriverPinNumber:,4\r\n[Golden Sample]\r\n", "not a count from 1 to 255"},
      {"nocount.csv", "DriverPinNumber:,4\r\n[Golden Sample]\r\n", "without a SensorPinNumber: line"},
      // The library would read the second table over the first.
      {"twotables.csv", good + good.substr(table), "line 11 starts a second [Golden Sample] table (the first is at line 6)"},
      // The comma makes the library take an empty field as the table's first item.
      {"shifted.csv", good.substr(0, table) + "[Golden Sample]," + good.substr(table + 15),
       "line 6: [Golden Sample] must stand alone on its line"},
      {"nul.csv", good.substr(0, lastRow) + std::string("3,1,\0\0,2,\r\n", 11), "line 10 holds a NUL byte"},
      {"after.csv", good + "F/W ver:,other\r\n", "line 11 holds 'F/W ver:' after the table"},
      // The reader keeps 63 characters of a field: 70 leading zeros would make the 5 a 0.
      {"padded.csv", good.substr(0, lastRow) + "3,1,2," + std::string(70, '0') + "5,\r\n",
       "line 10 holds a field of more than 63 characters"},
  };
  // Each damaged file goes through show, read and the station test. All three must exit 6, name
  // the file and give the reason.
  for (const auto& c : cases) {
    { std::ofstream(work + "/" + c.name, std::ios::binary) << c.text; }
    // The station test takes its golden sample through the same check.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"golden", "show", c.name},
                                                 {"golden", "read", c.name},
                                                 {"test", "--golden", c.name}}) {
      const std::string verb = args[0] + " " + args[1];
      Result r = run(args);
      EXPECT_EQ(r.rc, 6) << verb << " " << c.name << ": " << r.err;
      EXPECT_NE(r.err.find(std::string(c.name) + " is not a sound diagnostic golden sample file"), std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    }
  }
  // A file that does not exist also exits 6, and the message names it.
  Result missing = run({"golden", "show", "missing.csv"});
  EXPECT_EQ(missing.rc, 6);
  EXPECT_NE(missing.err.find("missing.csv"), std::string::npos);

  // A sound file of another panel does not fit this controller.
  qzsim::Controller big;
  big.tail = "sim1";
  sim.addHid(big);
  // The device is chosen by its path, whose last part is the tail "sim1".
  Result other = run({"golden", "read", "good.csv", "--device", "\\\\?\\hid#vid_7a3d&pid_7480#sim1"});
  EXPECT_EQ(other.rc, 6) << other.err;
  EXPECT_NE(other.err.find("a 3 x 4 panel, but QZ4321A"), std::string::npos) << other.err;
}

TEST_F(Qztool, GoldenShowReadsProductFiles) {
  sim.start();
  sim.exportEnvironment();
  { std::ofstream(work + "/p.txt", std::ios::binary) << "17\r\n1 2 3 \r\n4 5 6 \r\n"; }
  { std::ofstream(work + "/short.txt", std::ios::binary) << "17\r\n1 2 3 \r\n4 5 \r\n"; }
  { std::ofstream(work + "/big.txt", std::ios::binary) << "17\r\n1 2 3 \r\n4 5 70000 \r\n"; }
  // The --product option gives the shape, here 2 sensors by 3 drivers, so 6 values are expected.
  Result r = run({"golden", "show", "p.txt", "--product", "2x3", "--json"});
  ASSERT_EQ(r.rc, 0) << r.err;
  Json j = json(r);
  // The first line of the product file is reported as its header.
  EXPECT_EQ(j["header"].get<double>(), 17);
  EXPECT_EQ(j["values"][1][2].get<double>(), 6);
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* says;
  };
  // A damaged file exits 6, a malformed option or a bare "golden" exits 2, and a product file
  // without --product exits 6.
  const Case cases[] = {
      {{"golden", "show", "short.txt", "--product", "2x3"}, 6, "short.txt is not a sound product golden sample file: it holds 5 values, 6 expected"},
      {{"golden", "show", "big.txt", "--product", "2x3"}, 6, "value 6 '70000'"},
      {{"golden", "show", "p.txt"}, 6, "for a product golden sample file give --product SxD"},
      {{"golden", "show", "p.txt", "--product", "2by3"}, 2, "--product wants SENSORSxDRIVERS"},
      {{"golden"}, 2, ""},
  };
  for (const auto& c : cases) {
    Result e = run(c.args);
    // The last argument identifies the failing case in the message.
    EXPECT_EQ(e.rc, c.rc) << c.args.back() << ": " << e.err;
    EXPECT_NE(e.err.find(c.says), std::string::npos) << e.err;
  }
}

}  // namespace
