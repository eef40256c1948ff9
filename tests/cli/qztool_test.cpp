// qztool as a user runs it, against simulated controllers served by this test process.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "qztool_fixture.h"

namespace {

using qztooltest::Json;
using qztooltest::Qztool;
using qztooltest::Result;
using qztooltest::slurp;

// Three controllers are served: the default HID one from serveHid(), the 2K HID one with tail
// sim1, and a driver object with two chips. Both list and info must report them.
TEST_F(Qztool, ListAndInfoJsonDescribeTheControllers) {
  qzsim::Controller two = qzsim::Controller::twoK();
  two.tail = "sim1";
  two.chips[0].modelNumber = 2150;
  serveHid();
  sim.addHid(two);
  qzsim::Controller driver;
  driver.chips[0].modelNumber = 1234;
  // A second chip makes the driver controller a master with one slave, which is why info reports
  // slaves of size 1.
  driver.chips.push_back({});
  sim.addDriverObject(driver, "QZUKRXM_API0");

  Result list = run({"list", "--json"});
  ASSERT_EQ(list.rc, 0) << list.err;
  Json l = json(list);
  // The driver object is listed first, then the two HID controllers; the default one from
  // serveHid() ends up last, at the sim0 path.
  ASSERT_EQ(l["controllers"].size(), 3u);
  EXPECT_EQ(l["controllers"][0]["model"].get<std::string>(), "QZ1234A");
  EXPECT_EQ(l["controllers"][0]["transport"].get<std::string>(), "driver-usb");
  EXPECT_EQ(l["controllers"][1]["family"].get<std::string>(), "2K");  // HID sockets in byte order of their names
  EXPECT_EQ(l["controllers"][2]["path"].get<std::string>(), "\\\\?\\hid#vid_7a3d&pid_7480#sim0");

  Result info = run({"info", "--json"});  // the driver comes first
  ASSERT_EQ(info.rc, 0) << info.err;
  Json i = json(info);
  EXPECT_EQ(i["model"].get<std::string>(), "QZ1234A");
  EXPECT_EQ(i["slaves"].size(), 1u);
  EXPECT_EQ(i["fwinfo"]["version"].get<std::string>(), "2.5");
  EXPECT_EQ(i["pins"]["sensors"].get<double>(), 12);
  EXPECT_EQ(i["driverVersion"][1].get<double>(), 4);
  EXPECT_EQ(i["coverLensName"].get<std::string>(), "1.1 mm Glass");
  EXPECT_EQ(i["schemaVersion"].get<int>(), 1);

  // With --device, info picks the 2K controller by path; its pid_2150 matches the model number set
  // above.
  Result hid = run({"info", "--json", "--device", "\\\\?\\hid#vid_7a3d&pid_2150#sim1"});
  ASSERT_EQ(hid.rc, 0) << hid.err;
  EXPECT_EQ(json(hid)["family"].get<std::string>(), "2K");
  // Only the driver transport reports a driverVersion; a HID controller leaves the key out.
  EXPECT_FALSE(json(hid).contains("driverVersion"));
}

// Each row runs against a simulator that holds no controller. Exit code 3 means no controller
// could be reached, and 2 means the command line itself was rejected. A row whose text is empty
// checks only the exit code.
TEST_F(Qztool, ExitCodesNameTheProblem) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* says;
  };
  // No controller is added, so every lookup that needs a device fails.
  sim.start();
  sim.exportEnvironment();
  const Case noDevice[] = {
      {{"info"}, 3, "no controller found"},
      {{"list", "--serial", "/nonexistent/tty@38400"}, 3, "serial port /nonexistent/tty"},
      {{"info", "--device", "\\\\?\\hid#vid_7a3d&pid_7480#gone"}, 3, "no controller answers at"},
      {{"echo", "1", "2", "3"}, 2, ""},
      {{"echo", "zz", "2", "3", "4"}, 2, "'zz' is not a byte"},
      {{"scan", "maybe"}, 2, ""},
      {{"nosuchcommand"}, 2, ""},
      {{"list", "--serial", "3@fast"}, 2, "bad line speed"},
  };
  for (const auto& c : noDevice) {
    Result r = run(c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args[0] << ": " << r.err;
    // find("") returns 0, so rows with an empty expected message always pass this check.
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // --version succeeds even though no controller is present.
  Result v = run({"--version"});
  EXPECT_EQ(v.rc, 0);
  EXPECT_NE(v.out.find("qztool "), std::string::npos);
}

// A command the controller refuses, or answers wrongly, ends with exit code 5, and the error names
// the controller model.
TEST_F(Qztool, RefusedAndFailedCommands) {
  auto& dev = serveHid();
  // Every request whose first byte is 0xFE is refused for the whole run, and mpu-reset runs into
  // this.
  dev.addFault(qzsim::Fault::refuse(0xFE, qzsim::kForever));
  Result r = run({"mpu-reset"});
  EXPECT_EQ(r.rc, 5) << r.err;
  EXPECT_NE(r.err.find("refused by QZ4321A"), std::string::npos) << r.err;
  // The refusal fault must go first, or the echo below would not reach the reply fault.
  dev.clearFaults();
  // The request is 01 02 03 04 but the reply ends in 05, so the echoed bytes do not match.
  dev.addFault(qzsim::Fault::replyWith(0xFC, qzsim::Packet{0xFC, 1, 2, 3, 5}));  // a bad echo
  Result echo = run({"echo", "01", "02", "03", "04"});
  EXPECT_EQ(echo.rc, 5);
  EXPECT_NE(echo.err.find("the echo"), std::string::npos);
}

// The cases run in order against one controller, so each expected state builds on the commands
// before it. For example, reset turns scanning back on but leaves reporting off, as "report off"
// left it.
TEST_F(Qztool, SwitchesReachTheController) {
  auto& dev = serveHid();
  struct Case {
    std::vector<std::string> args;
    bool scanning, reporting;
  };
  const Case cases[] = {
      {{"scan", "off"}, false, true}, {{"report", "off"}, false, false}, {{"reset"}, true, false},
      {{"report", "on"}, true, true},
  };
  for (const auto& c : cases) {
    Result r = run(c.args);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(dev.state().scanning, c.scanning) << c.args[0];
    EXPECT_EQ(dev.state().reporting, c.reporting) << c.args[0];
  }
  EXPECT_EQ(run({"mpu-reset"}).rc, 0);
  EXPECT_EQ(dev.state().resets, 1u);
  // Echo arguments are read as hex with or without 0x, so "12" goes out as 0x12 and not as decimal
  // 12.
  Result echo = run({"echo", "12", "0x34", "56", "78"});
  EXPECT_EQ(echo.rc, 0) << echo.err;
  EXPECT_EQ(dev.commands().back(), (qzsim::Packet{0xFC, 0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(run({"live"}).out, "live test: 0x5A\n");
  EXPECT_EQ(run({"freqhop"}).out, "frequency hopping: yes\n");
}

// boot is refused with exit code 2 and a hint about --yes when it cannot ask, and the controller
// is not touched. bootChip stays -1 and becomes chip 0 only with --yes.
TEST_F(Qztool, BootAsksFirst) {
  auto& dev = serveHid();
  Result noTty = run({"boot"});
  EXPECT_EQ(noTty.rc, 2);
  EXPECT_NE(noTty.err.find("--yes"), std::string::npos);
  EXPECT_EQ(dev.state().bootChip, -1);
  Result yes = run({"boot", "--yes"});
  EXPECT_EQ(yes.rc, 0) << yes.err;
  EXPECT_EQ(dev.state().bootChip, 0);
}

// Builds a default controller with the given status feature bytes, whose boot byte at flat
// parameter index 0x43 holds the given value; this is boot[3], since the boot list starts at index
// 0x40.
qzsim::Controller withWater(uint8_t byte) {
  qzsim::Controller c;
  c.status.features = {0x02, 0x40, 0x00, 0x10};
  c.parameters.boot[0x43 - 0x40] = byte;  // flat index 0x43 lies in the boot list
  return c;
}

TEST_F(Qztool, WaterModeReadsAndSwitchesTheBitPair) {
  auto& dev = serveHid(withWater(0x08));
  EXPECT_EQ(run({"water"}).out, "water mode off\n");
  Result on = run({"water", "on"});
  ASSERT_EQ(on.rc, 0) << on.err;
  EXPECT_EQ(run({"water"}).out, "water mode on\n");
  Result off = run({"water", "off"});
  ASSERT_EQ(off.rc, 0) << off.err;
  // Only the E1 requests are kept; these are the parameter writes the water command sends.
  std::vector<qzsim::Packet> writes;
  for (const auto& p : dev.commands())
    if (p[0] == 0xE1) writes.push_back(p);
  // 0x08 reads off; on clears both bits, off then sets 0x80.
  EXPECT_EQ(writes, (std::vector<qzsim::Packet>{{0xE1, 0x00, 0x43, 0x00, 0x00}, {0xE1, 0x00, 0x43, 0x00, 0x80}}));
  // Each switch stores the boot list at least once, which gives at least two stores for on and
  // off.
  EXPECT_GE(dev.state().bootStores, 2u);
}

// When the second read of the water byte fails, the command must give up with exit code 1 and send
// neither an E1 write nor an EA request.
TEST_F(Qztool, WaterModeWritesNothingWhenTheReadFails) {
  auto& dev = serveHid(withWater(0x00));
  // The second E0 00 43 (inside the change window) is refused.
  dev.addFault(qzsim::Fault::replyWith(0xE0, qzsim::Packet{0xE0, 0x02, 0x40, 0x00, 0x10}, 1));
  dev.addFault(qzsim::Fault::replyWith(0xE0, qzsim::Packet{0xE0, 0x00, 0x43, 0x00, 0x00}, 1));
  dev.addFault(qzsim::Fault::refuse(0xE0, 1));
  Result r = run({"water", "off"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("nothing was written, the water mode is still on"), std::string::npos) << r.err;
  // No E1 write and no EA request may appear anywhere in the recorded commands.
  for (const auto& p : dev.commands()) {
    EXPECT_NE(p[0], 0xE1);
    EXPECT_NE(p[0], 0xEA);
  }
  EXPECT_EQ(dev.commands().back(), (qzsim::Packet{0xF7, 0, 0, 0, 0}));  // the change window closed
}

// A reply inside the change window that answers for another index is not the water byte:
// writing it back would change that other parameter, so nothing is written or stored.
TEST_F(Qztool, WaterModeWritesNothingForAReplyForAnotherIndex) {
  // Same sequence as in the test above, except that the third read comes back answering for index
  // 0x44 instead of 0x43.
  auto& dev = serveHid(withWater(0x00));
  dev.addFault(qzsim::Fault::replyWith(0xE0, qzsim::Packet{0xE0, 0x02, 0x40, 0x00, 0x10}, 1));
  dev.addFault(qzsim::Fault::replyWith(0xE0, qzsim::Packet{0xE0, 0x00, 0x43, 0x00, 0x00}, 1));
  dev.addFault(qzsim::Fault::replyWith(0xE0, qzsim::Packet{0xE0, 0x00, 0x44, 0x00, 0x00}, 1));
  Result r = run({"water", "off"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("nothing was written, the water mode is still on"), std::string::npos) << r.err;
  for (const auto& p : dev.commands()) {
    EXPECT_NE(p[0], 0xE1);
    EXPECT_NE(p[0], 0xEA);
  }
  EXPECT_EQ(dev.commands().back(), (qzsim::Packet{0xF7, 0, 0, 0, 0}));
}

// Writes the parameter file format: application values on the first line and boot values on the
// second, each in decimal followed by a space, with each line ending in CRLF. For example, ap
// {1,2} and boot {3} give "1 2 \r\n3 \r\n".
std::string parameterFile(const std::vector<int>& ap, const std::vector<int>& boot) {
  std::string s;
  for (int v : ap) s += std::to_string(v) + " ";
  s += "\r\n";
  for (int v : boot) s += std::to_string(v) + " ";
  return s + "\r\n";
}

TEST_F(Qztool, ParamsSaveDiffAndGuardedLoad) {
  qzsim::Controller c;
  // Each application byte equals its own index, so any difference from the file shows up.
  for (size_t i = 0; i < c.parameters.application.size(); ++i) c.parameters.application[i] = uint8_t(i);
  auto& dev = serveHid(c);
  ASSERT_EQ(run({"params", "save", "p.txt"}).rc, 0);
  std::string saved = slurp(work + "/p.txt");
  // save writes each value as three decimal digits, so bytes 0, 1 and 2 appear as "000 001 002 ".
  EXPECT_EQ(saved.substr(0, 12), "000 001 002 ");
  EXPECT_EQ(run({"params", "diff", "p.txt"}).rc, 0);

  // Application value i is 100+i and every boot value is 7, so each application byte differs from
  // the controller's.
  std::vector<int> ap(64), boot(16, 7);
  for (int i = 0; i < 64; ++i) ap[size_t(i)] = 100 + i;
  { std::ofstream(work + "/new.txt") << parameterFile(ap, boot); }
  Result diff = run({"params", "diff", "new.txt"});
  EXPECT_EQ(diff.rc, 1);
  // At index 5 the file holds 105 (0x69) while the controller holds 5, and a diff with differences
  // exits with 1.
  EXPECT_NE(diff.out.find("AP[0x05]: file 0x69, controller 0x05"), std::string::npos) << diff.out;

  // load first writes the controller's current lists to the backup, then writes and stores the
  // file's lists.
  Result load = run({"params", "load", "new.txt", "--backup", "before.txt"});
  ASSERT_EQ(load.rc, 0) << load.err;
  EXPECT_EQ(slurp(work + "/before.txt"), saved);  // the backup holds the lists as they were
  EXPECT_EQ(run({"params", "diff", "new.txt"}).rc, 0);
  EXPECT_GE(dev.state().applicationStores, 1u);

  // Back to the backup.
  ASSERT_EQ(run({"params", "load", "before.txt", "--backup", "b2.txt"}).rc, 0);
  // After restoring, the controller matches the file saved at the start again.
  EXPECT_EQ(run({"params", "diff", "p.txt"}).rc, 0);
}

// Every list in its section, the slaves' after the master's, with or without a debug list.
TEST_F(Qztool, ParamsShowsEachListWhereTheControllerKeepsIt) {
  struct Case {
    bool sectioned, debug;
    size_t slaves;
  };
  // Three layouts are checked: two slaves without a debug list, one sectioned list with debug, and
  // a master alone with debug.
  for (const Case& k : {Case{false, false, 2}, Case{true, true, 1}, Case{false, true, 0}}) {
    SCOPED_TRACE(testing::Message() << "sectioned " << k.sectioned << ", debug " << k.debug << ", slaves " << k.slaves);
    qzsim::Controller c;
    // The expected text below does not depend on sectioned, so both layouts must print the same
    // thing.
    c.parameters.sectioned = k.sectioned;
    c.parameters.application.assign(64, 0x11);
    c.parameters.boot.assign(16, 0x22);
    // An empty debug list means no Debug section is expected.
    c.parameters.debug.assign(k.debug ? 16 : 0, 0x33);
    for (size_t n = 1; n <= k.slaves; ++n) {
      c.chips.push_back({});
      c.chips.back().parameters.assign(32, uint8_t(0x40 + n));
    }
    // Each case exports a fresh simulator, so run() reaches only this case's controller.
    qzsim::Simulator one;  // a controller of its own per case
    one.addHid(c);
    one.start();
    one.exportEnvironment();
    Result r = run({"params", "show"});
    ASSERT_EQ(r.rc, 0) << r.err;
    std::string want = "AP Parameter :\n";
    // Each call appends one row of 16 items for every 16 values, each row starting with a newline
    // and each item followed by ", " (the last one too), then a closing newline. For 64 values
    // that is four rows.
    auto lines = [&want](int n, const char* item) {
      for (int i = 0; i < n; i += 16) {
        want += "\n";
        for (int j = 0; j < 16; ++j) want += std::string(item) + ", ";
      }
      want += "\n";
    };
    lines(64, "0x11");
    want += "\nBoot Parameter :\n";
    lines(16, "0x22");
    if (k.debug) {
      want += "\nDebug Parameter :\n";
      lines(16, "0x33");
    }
    for (size_t n = 1; n <= k.slaves; ++n) {
      want += "\nSlave" + std::to_string(n) + " Parameter :\n";
      // Slave n's bytes were set to 0x40+n, so slave 1 shows 0x41 and slave 2 shows 0x42.
      lines(32, n == 1 ? "0x41" : "0x42");
    }
    EXPECT_EQ(r.out, want);
  }
}

// A byte that reads back differently after a load gives exit code 1. The mismatch is printed, and
// the earlier lists are restored from the backup.
TEST_F(Qztool, ParamsLoadReportsAByteThatDidNotStick) {
  auto& dev = serveHid();
  std::vector<int> ap(64, 9), boot(16, 3);
  { std::ofstream(work + "/new.txt") << parameterFile(ap, boot); }
  // The fourth write is dropped: not carried out, while the transport still sees the
  // previous write's echo and takes it for the answer.
  for (int i = 0; i < 3; ++i) dev.addFault(qzsim::Fault::delay(0xE1, 0, 1));
  // This fault affects only the fourth E1 write, which is application index 3.
  dev.addFault(qzsim::Fault::noAnswer(0xE1, 1));
  Result r = run({"params", "load", "new.txt", "--backup", "backup.txt"});
  EXPECT_EQ(r.rc, 1) << r.out << r.err;
  // The file asked for 9 at AP[0x03], but the default controller still holds 0 there.
  EXPECT_NE(r.out.find("AP[0x03]: wrote 0x09, reads 0x00"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("1 byte did not stick"), std::string::npos) << r.err;
  // The half-taken write is undone: the previous lists go back and are verified.
  EXPECT_NE(r.err.find("the previous lists were written back and verified"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(backup: backup.txt)"), std::string::npos) << r.err;
}

// A malformed or missing file gives exit code 6, and no E1 write is sent before the file has been
// checked.
TEST_F(Qztool, ParamsLoadRefusesAFileOfTheWrongShape) {
  auto& dev = serveHid();
  struct Case {
    std::string text, says;
  };
  const Case cases[] = {
      {parameterFile(std::vector<int>(63, 1), std::vector<int>(16, 1)), "line 1 holds 63 application values"},
      {parameterFile(std::vector<int>(64, 1), std::vector<int>(15, 1)), "line 2 holds 15 boot values"},
      {parameterFile(std::vector<int>(64, 256), std::vector<int>(16, 1)), "'256', not a byte value"},
      {"", "line 1 holds 0 application values"},
  };
  for (const auto& c : cases) {
    { std::ofstream(work + "/bad.txt") << c.text; }
    // Clearing first makes commands() show only this case's requests.
    dev.clearRequests();
    Result r = run({"params", "load", "bad.txt"});
    EXPECT_EQ(r.rc, 6);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    for (const auto& p : dev.commands()) EXPECT_NE(p[0], 0xE1);
  }
  EXPECT_EQ(run({"params", "load", "missing.txt"}).rc, 6);
}

// Pixels are packed as RGB triples, row by row. at(x, y) points to byte (y*w+x)*3; in a
// 10-pixel-wide image, (2, 1) is at byte 36.
struct Png {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * w + x) * 3]; }
};

// Reads a PNG file into out and returns false if the file cannot be opened, libpng reports an
// error, or the color type is not plain RGB.
bool readPng(const std::string& path, Png* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here. Both the read structs and the file are released
  // before returning false.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  out->w = int(png_get_image_width(png, info));
  out->h = int(png_get_image_height(png, info));
  // A non-RGB image jumps into the same cleanup path that libpng errors use.
  if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB) longjmp(png_jmpbuf(png), 1);
  out->rgb.resize(size_t(out->w) * out->h * 3);
  // Each row is decoded straight into the buffer, with row y starting at byte y*w*3.
  for (int y = 0; y < out->h; ++y) png_read_row(png, &out->rgb[size_t(y) * out->w * 3], nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(f);
  return true;
}

TEST_F(Qztool, RawFramesInEveryForm) {
  qzsim::Controller c;
  c.sensor.touch = true;  // a touch around row 5, column 7
  auto& dev = serveHid(c);
  // One run produces two frames and writes the JSON, PNG, CSV and raw-file outputs together.
  Result r = run({"raw", "--frames", "2", "--json", "--png", "f.png", "--csv", "f.csv", "--raw-file", "f.txt"});
  ASSERT_EQ(r.rc, 0) << r.err;
  std::vector<Json> frames = parseLines(r.out);  // JSON Lines: one frame a line
  ASSERT_EQ(frames.size(), 2u);
  // Frames are numbered from 1, so the second frame is numbered 2.
  EXPECT_EQ(frames[1]["frame"].get<int>(), 2);
  const Json& m = frames[1]["mutual"];
  // The mutual grid has 12 rows of 16 columns.
  ASSERT_EQ(m.size(), 12u);
  ASSERT_EQ(m[0].size(), 16u);
  EXPECT_LT(m[5][7].get<double>(), m[0][0].get<double>());  // the touched node reads lower
  EXPECT_EQ(frames[0]["sector"][0].size(), 2u);
  EXPECT_EQ(frames[0]["totalDrive"].size(), 12u);
  // The controller's diagnostic state must be back to off after the run.
  EXPECT_FALSE(dev.state().diagnostic);  // left as found

  std::string csv = slurp(work + "/f.csv");
  // The CSV holds one line for each of the 12 rows.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 12);
  std::string firstRow = csv.substr(0, csv.find('\n'));
  // A row of 19 values has 18 separating commas.
  EXPECT_EQ(std::count(firstRow.begin(), firstRow.end(), ','), 18);  // 16 + 2 + 1 values
  std::string raw = slurp(work + "/f.txt");
  EXPECT_EQ(raw.substr(0, 7), "[Raw]\r\n");
  // The search starts at offset 5, past the first "[Raw]" at offset 0, so it only succeeds if a
  // second section exists.
  EXPECT_NE(raw.find("[Raw]", 5), std::string::npos);  // one section per frame

  Png png;
  ASSERT_TRUE(readPng(work + "/f.png", &png));
  // 16 px a node; mutual block, gap, two sector columns, gap, total column, plus margins.
  EXPECT_EQ(png.w, 8 + 16 * 16 + 8 + 2 * 16 + 8 + 16 + 8);
  EXPECT_GT(png.h, 8 + 12 * 16);
  // Picks the centre pixel of a node: an 8-pixel margin, 16 pixels per node, plus 8 to reach the
  // middle. Node (5, 7) is at x 128, y 96.
  auto node = [&](int row, int col) { return png.at(8 + col * 16 + 8, 8 + row * 16 + 8); };
  // The touched node must be drawn in a different colour from a corner node.
  EXPECT_NE(std::vector<uint8_t>(node(5, 7), node(5, 7) + 3), std::vector<uint8_t>(node(0, 15), node(0, 15) + 3));
}

TEST_F(Qztool, RawBaselineAndModeDiff) {
  auto& dev = serveHid();
  Result base = run({"raw", "--baseline", "--json"});
  ASSERT_EQ(base.rc, 0) << base.err;
  EXPECT_EQ(json(base)["kind"].get<std::string>(), "baseline");
  Result diff = run({"raw", "--mode-diff", "1"});
  ASSERT_EQ(diff.rc, 0) << diff.err;
  // --baseline and --mode-diff exclude each other, so together they are a usage error with exit
  // code 2.
  EXPECT_EQ(run({"raw", "--baseline", "--mode-diff", "1"}).rc, 2);
  EXPECT_FALSE(dev.state().diagnostic);
}

}  // namespace

namespace {

// One block: "QZFF", 4 bytes, u32 length, 3 bytes, a header check; data; a data check.
std::string block(const std::string& data, int breakAt = -1) {
  std::string h = "QZFF";
  h += std::string(4, '\0');
  // The data length is stored little-endian; "firmware" gives 08 00 00 00.
  for (int i = 0; i < 4; ++i) h += char((data.size() >> (8 * i)) & 0xFF);
  h += std::string(3, '\0');
  unsigned sum = 0;
  // The header check byte makes the 16 header bytes add up to 0xFF modulo 256.
  for (unsigned char c : h) sum += c;
  h += char((0xFF - sum) & 0xFF);
  uint32_t dsum = 0;
  for (unsigned char c : data) dsum += c;
  // The data check is chosen so that dsum + check == 0xFFFFFFFF; it is stored little-endian after
  // the data.
  const uint32_t check = 0xFFFFFFFFu - dsum;
  std::string out = h + data;
  for (int i = 0; i < 4; ++i) out += char((check >> (8 * i)) & 0xFF);
  // Flips the lowest bit of one byte. The header is 16 bytes, so offset 1 falls in "QZFF" and
  // offset 18 is the third data byte.
  if (breakAt >= 0) out[size_t(breakAt)] ^= 1;
  return out;
}

// A .qzf package verifies with one block. A .qzc package holding that same single block is
// refused, while two blocks pass. A broken magic, broken data, a cut-off check or a missing file
// each give exit code 6.
TEST_F(Qztool, PackageVerify) {
  struct Case {
    std::string name, bytes;
    int rc;
  };
  const std::string good = block("firmware");
  const Case cases[] = {
      {"one.qzf", good, 0},
      {"two.qzc", good + block("second"), 0},
      {"short.qzc", good, 6},
      {"magic.qzf", block("firmware", 1), 6},
      {"data.qzf", block("firmware", 18), 6},
      {"cut.qzf", good.substr(0, good.size() - 2), 6},
  };
  for (const auto& c : cases) {
    { std::ofstream(work + "/" + c.name, std::ios::binary) << c.bytes; }
    Result r = run({"package", "verify", c.name});
    EXPECT_EQ(r.rc, c.rc) << c.name << r.err;
  }
  EXPECT_EQ(run({"package", "verify", "missing.qzf"}).rc, 6);
}

}  // namespace

namespace {

using qztooltest::Qztool;
using qztooltest::Result;
using qztooltest::slurp;

// With --device, list shows only the controller at that path. An unknown path gives exit code 3
// with an empty JSON list, and the error names the path.
TEST_F(Qztool, ListDeviceShowsOnlyThatController) {
  serveHid();
  sim.addDriverObject(qzsim::Controller{}, "QZUKRXM_API0");
  const std::string driverPath = sim.driverDir() + "/QZUKRXM_API0";
  struct Case {
    std::string device;
    int rc;
    size_t listed;
  };
  const Case cases[] = {
      {driverPath, 0, 1},
      {"\\\\?\\hid#vid_7a3d&pid_7480#sim0", 0, 1},
      {"\\\\?\\hid#vid_7a3d&pid_7480#gone", 3, 0},
  };
  for (const auto& c : cases) {
    Result r = run({"list", "--json", "--device", c.device});
    EXPECT_EQ(r.rc, c.rc) << c.device << ": " << r.err;
    Json j = json(r);
    ASSERT_EQ(j["controllers"].size(), c.listed) << c.device;
    if (c.listed) {
      EXPECT_EQ(j["controllers"][0]["path"].get<std::string>(), c.device);
    } else {
      EXPECT_NE(r.err.find("no controller answers at " + c.device), std::string::npos) << r.err;
    }
  }
}

TEST_F(Qztool, ParamsDefaultsReloadTheListAfterABackup) {
  struct Case {
    const char* list;
    uint8_t code;  // EC 00 code 00 00
  };
  const Case cases[] = {{"ap", 0x00}, {"boot", 0xAA}};
  const qzsim::Controller ctl;
  auto& dev = serveHid(ctl);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    // Clearing first makes the tail below hold only this case's requests.
    dev.clearRequests();
    // Both lists changed away from their defaults.
    dev.modify([](qzsim::ControllerModel& m) {
      m.desc().parameters.application[1] = 0x77;
      m.desc().parameters.boot[1] = 0x66;
    });
    // A backup never replaces a file: one name per run.
    const std::string name = std::string("b-") + c.list + ".txt";
    Result r = run({"params", "defaults", c.list, "--backup", name});
    ASSERT_EQ(r.rc, 0) << r.err;
    const std::string backup = slurp(work + "/" + name);
    // 0x77 is 119 and 0x66 is 102 in decimal; both sit at index 1, so a space comes before and
    // after each one.
    EXPECT_NE(backup.find(" 119 "), std::string::npos) << "the changed application byte was saved: " << backup;
    EXPECT_NE(backup.find(" 102 "), std::string::npos) << "the changed boot byte was saved: " << backup;
    qzsim::Controller now;
    dev.modify([&](qzsim::ControllerModel& m) { now = m.desc(); });
    const bool ap = c.code == 0x00;
    // Only the list that was named returns to its default; the other keeps its changed byte.
    EXPECT_EQ(now.parameters.application[1], ap ? ctl.parameters.application[1] : 0x77);
    EXPECT_EQ(now.parameters.boot[1], ap ? 0x66 : ctl.parameters.boot[1]);
    // The reload sits inside an opened and closed parameter change.
    std::vector<qzsim::Packet> tail;
    for (const auto& p : dev.commands())
      if (p[0] == 0xEC || p[0] == 0xF7) tail.push_back(p);
    // The reset request EC 00 code 00 00 must sit between the F7 request ending in 1, which opens
    // the change, and the one ending in 0, which closes it.
    EXPECT_EQ(tail, (std::vector<qzsim::Packet>{{0xF7, 0, 0, 0, 1}, {0xEC, 0, c.code, 0, 0}, {0xF7, 0, 0, 0, 0}}));
    EXPECT_FALSE(dev.state().changeOpen);
  }
}

// When the controller refuses the reset, the error gives the load command that restores the
// backup. debug is not accepted as a list name.
TEST_F(Qztool, ParamsDefaultsRefusedTellsHowToRestore) {
  auto& dev = serveHid();
  dev.addFault(qzsim::Fault::refuse(0xEC, qzsim::kForever));
  Result r = run({"params", "defaults", "boot", "--backup", "b.txt"});
  EXPECT_EQ(r.rc, 5) << r.err;
  EXPECT_NE(r.err.find("qztool params load b.txt"), std::string::npos) << r.err;
  EXPECT_EQ(run({"params", "defaults", "debug"}).rc, 2);
}

TEST_F(Qztool, FreqHopModeGoesOutAsF5) {
  auto& dev = serveHid();
  struct Case {
    std::string mode;
    int rc;
    // For accepted modes the argument byte differs from the mode number, so only the byte sent is
    // checked against the table.
    uint8_t argument;  // F5 00 argument 00 00; 0: nothing sent
  };
  const Case cases[] = {
      {"18", 0, 0x02}, {"5", 0, 0xF5}, {"255", 0, 0xEF},
      // These would go out as the probe, the table query, the abnormal-scan query and the
      // frequency setter.
      {"31", 2, 0}, {"20", 2, 0}, {"30", 2, 0}, {"15", 2, 0}, {"256", 2, 0},
  };
  for (const auto& c : cases) {
    dev.clearRequests();
    Result r = run({"freqhop", c.mode});
    EXPECT_EQ(r.rc, c.rc) << c.mode << ": " << r.err;
    std::vector<qzsim::Packet> f5;
    for (const auto& p : dev.commands())
      if (p[0] == 0xF5) f5.push_back(p);
    if (c.argument) {
      EXPECT_EQ(f5, (std::vector<qzsim::Packet>{{0xF5, 0, c.argument, 0, 0}})) << c.mode;
      // The controller still records the requested mode number as its hop setting.
      EXPECT_EQ(dev.state().hopSetting, uint8_t(std::stoi(c.mode))) << c.mode;
      EXPECT_EQ(r.out, "hopping mode " + c.mode + "\n");
    } else {
      EXPECT_TRUE(f5.empty()) << c.mode;
    }
  }
  // A controller without hopping support refuses the setter, which gives exit code 5.
  qzsim::Controller noHop;
  noHop.hopping.present = false;
  // Tail sim1 places this controller at the ...#sim1 path used below.
  noHop.tail = "sim1";
  sim.addHid(noHop);
  Result refused = run({"freqhop", "18", "--device", "\\\\?\\hid#vid_7a3d&pid_7480#sim1"});
  EXPECT_EQ(refused.rc, 5) << refused.err;
}

}  // namespace
