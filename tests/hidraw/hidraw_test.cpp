// The real HID road (hidapi's hidraw back end, udev enumeration), serial ttys and the
// permission messages, on emulated kernel devices.
#include <sys/socket.h>
#include <sys/un.h>

#include "emulated_bus.h"
#include "core/dl_loader.h"
#include "core/raw_input.h"
#include "core/toolkit_core.h"
#include "queue_dispatcher.h"
#include "recording_view.h"
#include "qz/basic.h"
#include "qz/other.h"
#include "qzsim/simulator.h"

namespace {

using emulated::Bytes;
using emulated::HidDevice;
using emulated::Result;

struct Listed {
  std::string path, model;
};
// The callback takes no context pointer, so enumerateHid points this at its local vector for the
// length of the call only. It is null at any other time.
std::vector<Listed>* g_listed = nullptr;
void onListed(const char* path, const char* model) { g_listed->push_back({path, model}); }

// Collects every entry EnumerateHidDevices reports, in the order the callback sees them. The
// enumeration cases compare that order against their expected node order.
std::vector<Listed> enumerateHid() {
  std::vector<Listed> listed;
  g_listed = &listed;
  EnumerateHidDevices(onListed);
  g_listed = nullptr;
  return listed;
}

// Each case runs in a process of its own (ctest runs every test alone), so the library's
// device table starts empty for each.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string n;
  // Test names may hold only letters, digits and underscores, so every other character becomes an
  // underscore: "one KRXM" gives "one_KRXM".
  for (const char* p = info.param.name; *p; ++p) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
}

struct EnumerationCase {
  const char* name;
  std::vector<HidDevice> devices;
  std::vector<std::string> paths;  // expected, in order
  std::vector<std::string> models;
  // reportIds[k] belongs to the k-th listed entry, not to the k-th added device.
  std::vector<uint8_t> reportIds;  // first byte of the identity command each listed one got
};

void PrintTo(const EnumerationCase& c, std::ostream* os) { *os << c.name; }

class Enumeration : public emulated::Bed, public ::testing::WithParamInterface<EnumerationCase> {};

TEST_P(Enumeration, ListsControllersInNodeOrderWithTheirReportIds) {
  const auto& c = GetParam();
  std::vector<emulated::Fake*> added;
  // addHid returns a reference into the fixture's list of owned devices, so these pointers stay
  // valid until TearDown.
  for (const auto& d : c.devices) added.push_back(&addHid(d));
  auto listed = enumerateHid();
  ASSERT_EQ(listed.size(), c.paths.size());
  for (size_t k = 0; k < listed.size(); ++k) {
    EXPECT_EQ(listed[k].path, c.paths[k]);
    EXPECT_EQ(listed[k].model, c.models[k]);
    for (emulated::Fake* d : added) {
      // A listed path is matched to its device by the "hidraw<node>" in its tail. Only devices
      // that were listed have their first sent report checked.
      if (listed[k].path.find("hidraw" + std::to_string(d->node)) == std::string::npos) continue;
      ASSERT_FALSE(d->sent.empty());
      // The first feature report each listed controller got is the identity command: its report id
      // (0 without ids, 1 for the numbered descriptor), then 0xEE, then four zero bytes.
      EXPECT_EQ(d->sent[0], (Bytes{c.reportIds[k], 0xEE, 0, 0, 0, 0}));
    }
  }
  for (emulated::Fake* d : added) {
    // A device of any vendor other than 0x7a3d must not have had a single feature report written
    // to it.
    if (d->vendor != 0x7a3d) {
      EXPECT_TRUE(d->sent.empty()) << "another vendor's device was sent a report";
    }
  }
}

// The third case adds nodes in the order 2, 0, 1, so the expected order hidraw1, hidraw2 shows the
// list is sorted by node. In the fourth case, node 0 has a udev entry but no /dev file, and it is
// left out.
INSTANTIATE_TEST_SUITE_P(
    Emulated, Enumeration,
    ::testing::Values(
        EnumerationCase{"one KRXM", {{.product = 0x7480, .node = 0}}, {"\\\\?\\hid#vid_7a3d&pid_7480#hidraw0"},
                        {"QZ4321A"}, {0}},
        EnumerationCase{"KRXM 7413 numbers its reports",
                        {{.product = 0x7413, .node = 0, .numbered = true}},
                        {"\\\\?\\hid#vid_7a3d&pid_7413#hidraw0"},
                        {"QZ4321A"},
                        {1}},
        EnumerationCase{"2K and KRXM in node order, another vendor ignored",
                        {{.product = 0x7480, .node = 2, .port = "3"},
                         {.vendor = 0x046d, .product = 0xc52b, .node = 0, .port = "2"},
                         {.product = 0x2150, .node = 1, .port = "1"}},
                        {"\\\\?\\hid#vid_7a3d&pid_2150#hidraw1", "\\\\?\\hid#vid_7a3d&pid_7480#hidraw2"},
                        // A 2K reads the number high byte first (E1 10: 0xE110) and takes its
                        // top bit as a flag; it has no letter.
                        {"QZ24848", "QZ4321A"},
                        {0, 0}},
        EnumerationCase{"node listed by udev but missing in dev",
                        {{.product = 0x7480, .node = 0, .makeNode = false},
                         {.product = 0x7480, .node = 1, .port = "2"}},
                        {"\\\\?\\hid#vid_7a3d&pid_7480#hidraw1"},
                        {"QZ4321A"},
                        {0}}),
    caseName<EnumerationCase>);

// Short and failing reads of the reply: only a whole report is an answer.
struct ReplyCase {
  const char* name;
  // Replaces the device's answer. reads counts the feature reads since the last command, so a case
  // can answer the first poll differently from later ones.
  std::function<HidDevice::Answer(const Bytes&, int, size_t)> answer;
  std::string model;  // "" = not listed
};

// The standard reply, trimmed to at most keep bytes. For the identity command with six bytes
// asked, keep 3 leaves {id, 0xEE, 0xE1}, and keep 5 drops the last identity byte.
HidDevice::Answer cutTo(size_t keep, const Bytes& c, size_t n) {
  auto a = HidDevice::standard(c, n);
  a.bytes.resize(std::min(keep, a.bytes.size()));
  return a;
}

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class IdentityReply : public emulated::Bed, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(IdentityReply, IsTakenOnlyFromAWholeReport) {
  addHid({.answer = GetParam().answer});
  auto listed = enumerateHid();
  // With a single device there is at most one entry. A short or failed reply must leave it
  // unlisted rather than listed with a wrong model, and an empty string stands for "not listed" on
  // both sides.
  ASSERT_LE(listed.size(), 1u);
  EXPECT_EQ(listed.empty() ? "" : listed[0].model, GetParam().model);
}

INSTANTIATE_TEST_SUITE_P(
    Emulated, IdentityReply,
    ::testing::Values(
        ReplyCase{"three bytes 00 EE E1", [](const Bytes& c, int, size_t n) { return cutTo(3, c, n); }, ""},
        ReplyCase{"five bytes letter lost", [](const Bytes& c, int, size_t n) { return cutTo(5, c, n); }, ""},
        ReplyCase{"first poll short then whole",
                  [](const Bytes& c, int reads, size_t n) {
                    // reads is 0 only on the first read after the identity command, so only that
                    // poll comes back short and the retry gets the whole reply.
                    return reads == 0 ? cutTo(3, c, n) : HidDevice::standard(c, n);
                  },
                  "QZ4321A"},
        ReplyCase{"first poll fails with EIO then whole",
                  [](const Bytes& c, int reads, size_t n) {
                    // The first read fails with EIO and carries no bytes; the next read after the
                    // same command gets the standard reply.
                    return reads == 0 ? HidDevice::Answer{{}, EIO} : HidDevice::standard(c, n);
                  },
                  "QZ4321A"},
        ReplyCase{"every poll fails", [](const Bytes&, int, size_t) { return HidDevice::Answer{{}, EPIPE}; }, ""}),
    caseName<ReplyCase>);

class HidrawTest : public emulated::Bed {};

TEST_F(HidrawTest, AShortVersionReplyFailsInsteadOfGivingAWrongBuild) {
  // Atomic because the answer runs on the test bed's main-loop thread while the test body sets it.
  std::atomic<bool> shortEd{false};
  addHid({.answer = [&shortEd](const Bytes& c, int, size_t n) {
    auto a = HidDevice::standard(c, n);
    // The standard version reply is {id, 0xED, 0x03, 0x07, 0x78, 0x01}, and its build is 0x0178 =
    // 376. Cutting it to five bytes leaves only the low byte 0x78 = 120, the wrong build the
    // checks below look for.
    if (shortEd && c.size() > 1 && c[1] == 0xED) a.bytes.resize(5);  // build's high byte lost
    return a;
  }});
  DeviceHandle h = QZ_NO_DEVICE;
  char model[QZ_MODEL_NAME_SIZE] = {};
  ASSERT_EQ(FindHidDevice(&h, model), 1);
  uint8_t a = 0, b = 0;
  uint16_t build = 0;
  // With whole replies, the build is put together from the last two bytes, giving 376.
  ASSERT_EQ(SendED(h, &a, &b, &build), 1);
  EXPECT_EQ(build, 376);
  shortEd = true;
  build = 0;
  // Once the reply is short, SendED must report failure and must not leave 120 in build.
  EXPECT_EQ(SendED(h, &a, &b, &build), 0);
  EXPECT_NE(build, 120);

  // qztool info reports the failure instead of a wrong version.
  shortEd = true;
  // qztool is a separate process, but its ioctls still reach this answer function through the
  // preloaded library, so the same short reply applies to it.
  auto r = qztool({"info", "--hid"});
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_EQ(r.out.find("120"), std::string::npos) << r.out;
}

struct BulkCase {
  const char* name;
  // Each block reply holds nine bytes. This field says how many of them the second block keeps;
  // nine means the block is whole.
  size_t secondBlockBytes;  // of 9 (report id and 8 value bytes)
  int32_t result;
};

void PrintTo(const BulkCase& c, std::ostream* os) { *os << c.name; }

class Bulk : public emulated::Bed, public ::testing::WithParamInterface<BulkCase> {};

TEST_P(Bulk, ValuesComeOnlyFromWholeBlocks) {
  const BulkCase c = GetParam();
  int blocks = 0;
  // Every nine-byte read is a bulk block, and reads of other sizes get the standard answer. blocks
  // counts the blocks handed out so far.
  addHid({.answer = [&blocks, c](const Bytes& cmd, int, size_t n) {
    if (n != 9) return HidDevice::standard(cmd, n);
    Bytes block(9, 0);
    // Block k carries four values, each a low byte at offset 1, 3, 5 or 7 with a zero high byte.
    // Block 0 gives 1 to 4, and block 1 gives 5 to 8.
    for (int v = 0; v < 4; ++v) block[1 + 2 * v] = uint8_t(blocks * 4 + v + 1);
    // The post-increment means the comparison sees the old count, so only the second block (blocks
    // == 1) is cut.
    if (blocks++ == 1) block.resize(c.secondBlockBytes);
    return HidDevice::Answer{block};
  }});
  DeviceHandle h = QZ_NO_DEVICE;
  char model[QZ_MODEL_NAME_SIZE] = {};
  ASSERT_EQ(FindHidDevice(&h, model), 1);
  uint16_t values[8] = {};
  ASSERT_EQ(ReceiveRawCount(h, 8, values), c.result);
  for (int v = 0; v < 8; ++v) {
    // With whole blocks, every value v is v + 1. With a short second block, the first four values
    // keep 1 to 4 and the last four stay at zero, so nothing of block 0 is copied into them.
    const uint16_t expected = c.result == 1 || v < 4 ? uint16_t(v + 1) : 0;  // nothing of block 1 again
    EXPECT_EQ(values[v], expected) << "value " << v;
  }
}

INSTANTIATE_TEST_SUITE_P(Emulated, Bulk,
                         ::testing::Values(BulkCase{"whole blocks", 9, 1}, BulkCase{"second block short", 5, 0}),
                         caseName<BulkCase>);

TEST_F(HidrawTest, OutputReportsReachTheNodeWithTheReportId) {
  // A numbered descriptor, so output reports carry report id 1.
  auto& d = addHid({.product = 0x7413, .numbered = true});
  DeviceHandle h = QZ_NO_DEVICE;
  char model[QZ_MODEL_NAME_SIZE] = {};
  ASSERT_EQ(FindHidDevice(&h, model), 1);
  const uint8_t data[3] = {0x11, 0x22, 0x33};
  ASSERT_EQ(SetOutputReport(h, 3, data), 1);
  // The test bed's end of the node: what the library writes to /dev/hidraw0 can be read here.
  int fd = umockdev_testbed_get_dev_fd(tb, ("/dev/hidraw" + std::to_string(d.node)).c_str());
  ASSERT_GE(fd, 0);
  uint8_t got[8] = {};
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  // Three data bytes arrive as four, because the report id 0x01 is put in front.
  ASSERT_EQ(::read(fd, got, sizeof got), 4);
  EXPECT_EQ(Bytes(got, got + 4), (Bytes{0x01, 0x11, 0x22, 0x33}));
}

TEST_F(HidrawTest, QztoolListAndInfoWorkOnAnEmulatedController) {
  // The default device: vendor 0x7a3d, product 0x7480, node 0, answering with the standard replies
  // (build 376).
  addHid({});
  auto list = qztool({"list", "--hid"});
  EXPECT_EQ(list.rc, 0) << list.err;
  EXPECT_NE(list.out.find("\\\\?\\hid#vid_7a3d&pid_7480#hidraw0"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("QZ4321A"), std::string::npos) << list.out;
  auto info = qztool({"info", "--hid"});
  EXPECT_EQ(info.rc, 0) << info.err;
  EXPECT_NE(info.out.find("376"), std::string::npos) << info.out;
}

TEST_F(HidrawTest, ANodeUdevListsButDevDoesNotHaveIsNoPermissionProblem) {
  // Udev lists hidraw0, but /dev has no file for it.
  addHid({.makeNode = false});
  auto r = qztool({"list", "--hid"});
  // Exit 3 is also what the --device cases below give for an unknown serial or a missing node. The
  // message must not blame permissions for a file that is not there.
  EXPECT_EQ(r.rc, 3) << r.err;
  EXPECT_EQ(r.err.find("permission"), std::string::npos) << r.err;
}

TEST_F(HidrawTest, SerialControllerOnATtyUsbNodeByPathAndByPortNumber) {
  // The helper thread answers each six-byte frame as a KRXM 4321 A, so the listed model shows the
  // serial exchange went through.
  const std::string tty = addSerialController(0);
  auto byPath = qztool({"list", "--serial", tty});
  EXPECT_EQ(byPath.rc, 0) << byPath.err;
  EXPECT_NE(byPath.out.find("QZ4321A"), std::string::npos) << byPath.out;
  // QZ_COM3 maps port number 3 to the emulated tty. It is removed right after, so later runs in
  // this process do not see it.
  setenv("QZ_COM3", tty.c_str(), 1);
  auto byNumber = qztool({"list", "--serial", "3"});
  unsetenv("QZ_COM3");
  EXPECT_EQ(byNumber.rc, 0) << byNumber.err;
  EXPECT_NE(byNumber.out.find("QZ4321A"), std::string::npos) << byNumber.out;
}

// A controller the user may not open: exit 4, the thing named and how to fix it, on every
// transport. Root is not refused anything, so as root the program runs as nobody.
TEST_F(HidrawTest, PermissionDeniedOnEveryTransportIsExit4WithTheFix) {
  // Root passes every permission check, so under root the programs drop to uid and gid 65534 in
  // order to be refused.
  const bool asNobody = geteuid() == 0;
  // If that account cannot even reach the binary, the exit codes would say nothing about the
  // devices, so the test is skipped.
  if (asNobody && !emulated::runsAsNobody(QZTOOL_PATH))
    GTEST_SKIP() << "the nobody account cannot run " << QZTOOL_PATH << " (a directory on its path is closed)";
  addHid({});
  const std::string tty = addSerialController(0);
  // A program run as nobody must still reach the test bed's files and sockets. shareBed opens them
  // all before the chmod calls below close the three device paths again.
  shareBed();

  // A device object of the vendor driver that only its owner may use.
  const std::string driverDir = work + "/driver";
  ASSERT_EQ(mkdir(driverDir.c_str(), 0755), 0);
  const std::string object = driverDir + "/QZUKRXM_API0";
  // A listening Unix socket stands in for the driver's device object, so the path exists as a
  // socket that a connect could reach if it were allowed.
  int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", object.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(s, 4), 0);

  // As nobody, mode 0600 leaves these root-owned files to their owner. For a normal user, who owns
  // them, only mode 0 refuses access.
  const mode_t closed = asNobody ? 0600 : 0;
  ASSERT_EQ(chmod(object.c_str(), closed), 0);
  ASSERT_EQ(chmod(inBed("/dev/hidraw0").c_str(), closed), 0);
  ASSERT_EQ(chmod(inBed(tty).c_str(), closed), 0);
  // SetUp pointed the driver search at a missing directory; it now points at the directory with
  // the closed socket.
  setenv("QZ_DRIVER_DIR", driverDir.c_str(), 1);

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> named;  // the message names these
  };
  // Every transport must fail with exit 4 and name the refused path and a remedy: a udev rule for
  // hidraw, the file mode for the driver object, group membership for the tty. Plain "info" must
  // name both the object and the node.
  const std::vector<Case> cases = {
      {{"list", "--hid"}, {"/dev/hidraw0", "udev rule"}},
      {{"info", "--hid"}, {"/dev/hidraw0", "udev rule"}},
      {{"info"}, {object, "mode 06", "/dev/hidraw0"}},
      {{"list", "--driver"}, {object, "mode 06"}},
      {{"info", "--driver"}, {object, "mode 06"}},
      {{"list", "--serial", tty}, {tty, "group"}},
      {{"info", "--serial", tty}, {tty, "group"}},
  };
  for (const auto& c : cases) {
    // The size check is for the lone "info" case, which has no second argument.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    auto r = qztool(c.args, asNobody);
    EXPECT_EQ(r.rc, 4) << r.err;
    for (const auto& n : c.named) EXPECT_NE(r.err.find(n), std::string::npos) << n << "\n" << r.err;
    // A refused device must not be reported as absent.
    EXPECT_EQ(r.err.find("no controller"), std::string::npos) << r.err;
  }
  close(s);
}

}  // namespace

namespace {

// Input reports, numbered and unnumbered, reaching qztool monitor and the tray's reader.
struct InputCase {
  const char* name;
  uint16_t product;
  bool numbered;
  Bytes disabled, enabled;  // as the controller sends them (hidraw drops an id of 0)
  // The tray's reader puts 0x00 in front of an unnumbered report, so {0x8A} becomes {0x00, 0x8A}.
  // A numbered report already starts with its id 0x02 and passes through unchanged.
  Bytes delivered;          // the disabled report as the tray's reader hands it on
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class InputReports : public emulated::Bed, public ::testing::WithParamInterface<InputCase> {};

TEST_P(InputReports, ReachQztoolMonitor) {
  const auto& c = GetParam();
  auto& d = addHid({.product = c.product, .numbered = c.numbered});
  // --count 2 makes monitor end after two reports, so finish sees it exit on its own.
  pid_t pid = start({"monitor", "--hid", "--count", "2"});
  // An input report written before monitor opens the node would be lost, so the test first waits
  // for the "watching" line on stderr.
  ASSERT_TRUE(emulated::eventually([&] { return errors().find("watching") != std::string::npos; })) << errors();
  sendInput(d, c.disabled);
  // The second report is sent only once the first has been printed, so the two are seen in order.
  ASSERT_TRUE(emulated::eventually([&] { return output().find("touch disabled") != std::string::npos; }))
      << output() << errors();
  sendInput(d, c.enabled);
  auto r = finish(pid);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("touch enabled after"), std::string::npos) << r.out;
}

TEST_P(InputReports, ReachTheTrayReader) {
  const auto& c = GetParam();
  auto& d = addHid({.product = c.product, .numbered = c.numbered});
  qz::toolkit::RawInputReader reader;
  // refresh opens every controller node not opened yet and returns the new descriptors. With one
  // device, exactly one comes back.
  const std::vector<int> fds = reader.refresh();
  ASSERT_EQ(fds.size(), 1u);
  sendInput(d, c.disabled);
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  std::vector<Bytes> got;
  EXPECT_TRUE(reader.readable(fds[0], [&](const uint8_t* r, size_t n) { got.emplace_back(r, r + n); }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], c.delivered);
}

INSTANTIATE_TEST_SUITE_P(Emulated, InputReports,
                         ::testing::Values(InputCase{"unnumbered", 0x7480, false, {0x8A}, {0x0A}, {0x00, 0x8A}},
                                           InputCase{"numbered", 0x7413, true, {0x02, 0x8A}, {0x02, 0x0A},
                                                     {0x02, 0x8A}}),
                         caseName<InputCase>);

// Addressing as a test station does: node, udev symlink, USB serial number, USB port.
TEST_F(HidrawTest, DeviceTakesTheNodeASymlinkTheUsbSerialOrThePort) {
  // The two devices differ in node, serial and USB port, so each way of addressing can pick only
  // the second one.
  addHid({.node = 0, .serial = "SER-A", .port = "1"});
  addHid({.node = 1, .serial = "SER-B", .port = "2.4"});
  // A link inside the test bed's /dev, standing in for a udev symlink, pointing to the second
  // node.
  ASSERT_EQ(symlink("hidraw1", inBed("/dev/touchscreen").c_str()), 0);

  auto list = qztool({"list", "--hid"});
  ASSERT_EQ(list.rc, 0) << list.err;
  EXPECT_NE(list.out.find("/dev/hidraw1"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("SER-B"), std::string::npos) << list.out;
  // The port below bus 1 is shown as "1-2.4", the same form as the USB device name addHid builds.
  EXPECT_NE(list.out.find("1-2.4"), std::string::npos) << list.out;

  const std::string second = "\\\\?\\hid#vid_7a3d&pid_7480#hidraw1";
  struct Case {
    std::string device;
    int rc;
  };
  // Five ways of naming the second device must all succeed. An unknown serial and a node that does
  // not exist end with exit 3.
  for (const Case& c : {Case{second, 0}, Case{"/dev/hidraw1", 0}, Case{"/dev/touchscreen", 0}, Case{"SER-B", 0},
                        Case{"1-2.4", 0}, Case{"SER-C", 3}, Case{"/dev/hidraw7", 3}}) {
    SCOPED_TRACE(c.device);
    auto r = qztool({"list", "--hid", "--json", "--device", c.device});
    EXPECT_EQ(r.rc, c.rc) << r.err << r.out;
    if (c.rc != 0) continue;
    EXPECT_NE(r.out.find("hidraw1"), std::string::npos) << r.out;
    // Only the addressed device may appear in the JSON list.
    EXPECT_EQ(r.out.find("hidraw0"), std::string::npos) << r.out;
    // info without --hid must also follow --device to the same node.
    auto info = qztool({"info", "--device", c.device});
    EXPECT_EQ(info.rc, 0) << info.err;
    EXPECT_NE(info.out.find("hidraw1"), std::string::npos) << info.out;
  }
}

}  // namespace

namespace {

struct Change {
  uint32_t event;
  int32_t result;
  std::string name;
};

// Filled by the notify callback on another thread and read by the test thread, hence the mutex.
struct Changes {
  std::mutex mutex;
  std::vector<Change> seen;
  bool has(uint32_t event) {
    std::lock_guard lock(mutex);
    for (const auto& c : seen)
      if (c.event == event) return true;
    return false;
  }
};

// The interface name of a broadcast record, in 8-bit or 16-bit characters.
std::string recordName(const void* record) {
  const auto* b = static_cast<const uint8_t*>(record);
  uint32_t size = 0;
  memcpy(&size, b, 4);
  std::string name;
  // Bytes 0 to 3 hold the record's size, and the name starts at offset 28. A zero at offset 29
  // means 16-bit characters: for "AB", the bytes 'A', 0, 'B', 0 are read at i = 28 and 30, keeping
  // only each low byte.
  const bool wide = size > 29 && b[29] == 0;
  // The loop stops at the first zero character or at the record's size. In wide mode it leaves
  // room for each character's second byte.
  for (uint32_t i = 28; i + (wide ? 1 : 0) < size; i += wide ? 2 : 1) {
    if (b[i] == 0) break;
    name += char(b[i]);
  }
  return name;
}

void onChange(void* ctx, uint32_t event, const void* record) {
  auto* changes = static_cast<Changes*>(ctx);
  // 7 is a value no expectation allows, so a QZDeviceChange that leaves result unset fails the
  // checks.
  int32_t result = 7;
  QZDeviceChange(event, record, &result);
  std::lock_guard lock(changes->mutex);
  changes->seen.push_back({event, result, recordName(record)});
}

TEST_F(HidrawTest, HotplugBecomesBroadcastRecordsThatQZDeviceChangeClassifies) {
  Changes changes;
  QZNotifyHandle handles[3] = {};
  // Three handles are filled in. The assertion message names the third as the udev monitor, and
  // without it no hidraw event would arrive.
  ASSERT_EQ(RegisterNotify(onChange, &changes, handles), 1);
  ASSERT_NE(handles[2], nullptr) << "no udev monitor under the test bed";
  auto& d = addHid({.product = 0x7413, .node = 3, .numbered = true});
  // The test sends the add uevent itself, once addHid has linked the node to its HID device.
  umockdev_testbed_uevent(tb, d.sysfs.c_str(), "add");
  // Waits for a record with event 0x8000 after the add and one with 0x8004 after the remove.
  // QZDeviceChange must answer 1 for 0x8000 and 0 for every other record.
  EXPECT_TRUE(emulated::eventually([&] { return changes.has(0x8000); }));
  umockdev_testbed_uevent(tb, d.sysfs.c_str(), "remove");
  EXPECT_TRUE(emulated::eventually([&] { return changes.has(0x8004); }));
  // Callbacks are stopped before the records are read under the lock.
  UnRegisterNotify(handles);
  std::lock_guard lock(changes.mutex);
  for (const auto& c : changes.seen) {
    EXPECT_EQ(c.name, "\\\\?\\hid#vid_7a3d&pid_7413#hidraw3");
    EXPECT_EQ(c.result, c.event == 0x8000 ? 1 : 0) << std::hex << c.event;
  }
}

}  // namespace

namespace {

// The same controller on an emulated hidraw node and on the simulator's virtual HID device:
// every command prints the same (but for the path), exits the same, writes the same files.
TEST_F(HidrawTest, CommandsWorkOnAHidrawNodeExactlyAsOnTheSimulator) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files;  // written into the scratch directory
  };
  const std::vector<Case> cases = {
      {{"info", "--hid"}, {}},
      {{"info", "--hid", "--json"}, {}},
      {{"raw", "--hid", "--frames", "2", "--csv", "f.csv"}, {"f.csv"}},
      {{"raw", "--hid", "--baseline", "--json"}, {}},
      {{"log", "--dir", "."}, {}},
  };
  // The paths differ in their tail only, however they are quoted.
  auto masked = [](std::string text, const std::string& tail) {
    // Every occurrence of tail is replaced, however it is quoted:
    // "\\?\hid#vid_7a3d&pid_7480#hidraw0" becomes "\\?\hid#vid_7a3d&pid_7480#NODE".
    for (size_t at; (at = text.find(tail)) != std::string::npos;) text.replace(at, tail.size(), "#NODE");
    return text;
  };
  // The simulator's controller model answers the node's feature reports, so both runs face the
  // same kind of controller.
  addHid({.model = std::make_shared<qzsim::ControllerModel>(qzsim::Controller{})});
  const std::string node = "#hidraw0";
  std::vector<Result> onNode;
  std::vector<std::vector<std::string>> filesOnNode;
  for (const auto& c : cases) {
    onNode.push_back(qztool(c.args));
    std::vector<std::string> files;
    // Both runs write into the same scratch directory, so each file is read now, before the
    // simulator run overwrites it.
    for (const auto& f : c.files) files.push_back(emulated::slurp(work + "/" + f));
    filesOnNode.push_back(files);
  }

  qzsim::Simulator sim;
  sim.addHid(qzsim::Controller{});
  sim.start();
  sim.exportEnvironment();
  // SetUp clears this variable. Setting it here keeps the second run from finding the emulated
  // node, so only the simulator's device is there.
  setenv("QZ_NO_REAL_HID", "1", 1);
  const std::string virt = "#sim0";
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args[0] + " " + cases[i].args[1]);
    Result r = qztool(cases[i].args);
    EXPECT_EQ(onNode[i].rc, 0) << onNode[i].err;
    EXPECT_EQ(onNode[i].rc, r.rc) << onNode[i].err << r.err;
    // Log lines carry the time of day, so they only need to show a model name.
    if (cases[i].args[0] == "log") {  // its lines carry the time of day
      EXPECT_NE(onNode[i].out.find("QZ"), std::string::npos) << onNode[i].out;
    } else {
      EXPECT_EQ(masked(onNode[i].out, node), masked(r.out, virt));
    }
    for (size_t f = 0; f < cases[i].files.size(); ++f) {
      // A file missing from both runs would compare equal, so the node's copy must have content.
      EXPECT_FALSE(filesOnNode[i][f].empty());
      EXPECT_EQ(filesOnNode[i][f], emulated::slurp(work + "/" + cases[i].files[f])) << cases[i].files[f];
    }
  }
  unsetenv("QZ_NO_REAL_HID");
}

}  // namespace

namespace {

TEST_F(HidrawTest, MonitorWaitFollowsAControllerAcrossUnplugAndReplug) {
  // --wait makes monitor wait for a controller instead of failing when none is plugged in.
  pid_t pid = start({"monitor", "--hid", "--wait", "--count", "2"});
  ASSERT_TRUE(emulated::eventually([&] { return errors().find("waiting for a controller") != std::string::npos; }))
      << errors();
  // Plugged in again on another port, as a new node (the test bed keeps the old USB
  // device's bus links, so the same place cannot be reused).
  auto plug = [&](int node, const char* port) -> emulated::Fake& {
    auto& d = addHid({.node = node, .port = port});
    umockdev_testbed_uevent(tb, d.sysfs.c_str(), "add");
    return d;
  };
  auto watching = [&](size_t times) {
    const std::string e = errors();
    size_t n = 0;
    // Counts the "watching QZ4321A" lines; ++at moves the search past the last match.
    for (size_t at = 0; (at = e.find("watching QZ4321A", at)) != std::string::npos; ++at) ++n;
    return n >= times;
  };
  // addHid does not announce a node, so plug sends the add uevent that the waiting monitor reacts
  // to.
  auto& first = plug(0, "1");
  ASSERT_TRUE(emulated::eventually([&] { return watching(1); })) << errors();
  sendInput(first, {0x8A});
  ASSERT_TRUE(emulated::eventually([&] { return output().find("touch disabled") != std::string::npos; })) << output();
  // unplug sends the remove uevent and ends the node's ioctls. The program must go back to
  // waiting.
  unplug(first);
  ASSERT_TRUE(emulated::eventually([&] { return errors().find("waiting for it to come back") != std::string::npos; }))
      << errors();
  auto& second = plug(1, "2");
  ASSERT_TRUE(emulated::eventually([&] { return watching(2); })) << errors();
  sendInput(second, {0x0A});
  Result r = finish(pid);
  EXPECT_EQ(r.rc, 0) << r.err;
  // Exit 0 means the count of two was reached across both nodes: the disabled report on the first
  // and the enabled one on the second.
  EXPECT_NE(r.out.find("touch enabled after"), std::string::npos) << r.out;  // the counts ran on
}

}  // namespace

namespace {

// The tray's reader takes a controller plugged in after it started, when asked again.
TEST_F(HidrawTest, TrayReaderOpensAControllerPluggedInLater) {
  qz::toolkit::RawInputReader reader;
  // Nothing is plugged in yet, so the first refresh opens nothing.
  EXPECT_TRUE(reader.refresh().empty());
  auto& d = addHid({.node = 4, .port = "3"});
  umockdev_testbed_uevent(tb, d.sysfs.c_str(), "add");
  const std::vector<int> fds = reader.refresh();
  ASSERT_EQ(fds.size(), 1u);
  // A refresh with no new node returns nothing; the node already opened is not opened again.
  EXPECT_TRUE(reader.refresh().empty());  // opened once
  sendInput(d, {0x8A});
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  std::vector<Bytes> got;
  EXPECT_TRUE(reader.readable(fds[0], [&](const uint8_t* r, size_t n) { got.emplace_back(r, r + n); }));
  EXPECT_EQ(got, (std::vector<Bytes>{{0x00, 0x8A}}));
}

}  // namespace

namespace {

// The hidraw watch through udev: nodes present at registration are named from udev's list,
// so their removal can be named too; nodes plugged in later arrive and leave. Every record
// carries the HID class and the node's interface name, and QZDeviceChange takes the
// controllers (1 on arrival, 0 on removal) and leaves other vendors' devices (-1).
struct WatchCase {
  const char* name;
  std::vector<HidDevice> atStart, later;
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

struct Record {
  uint32_t event;
  int32_t decision;
  std::string guid, name;
};

struct Records {
  std::mutex mutex;
  std::vector<Record> seen;
  size_t size() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

void onRecord(void* ctx, uint32_t event, const void* record) {
  auto* records = static_cast<Records*>(ctx);
  int32_t decision = 7;
  QZDeviceChange(event, record, &decision);
  const auto* b = static_cast<const uint8_t*>(record);
  // Bytes 12 to 27 of the record are kept as the class id, which is compared later with
  // QZ_CLASS_HID.
  Record r{event, decision, std::string(reinterpret_cast<const char*>(b + 12), 16), recordName(record)};
  std::lock_guard lock(records->mutex);
  // The test bed announces a node itself when it makes it, and the test announces it again
  // once the node's link to its HID device is there: whether the first is seen depends on
  // timing, so one node's announcements in a row count as one arrival.
  const Record* last = records->seen.empty() ? nullptr : &records->seen.back();
  // Consecutive arrivals with the same name collapse into one. A removal between two arrivals
  // breaks the run, so a replug still counts.
  if (last && event == QZ_DEVICE_ARRIVAL && last->event == event && last->name == r.name) return;
  records->seen.push_back(std::move(r));
}

class HidrawWatch : public emulated::Bed, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(HidrawWatch, ArrivalsAndRemovalsBecomeNamedRecords) {
  const auto& c = GetParam();
  std::vector<emulated::Fake*> present;
  for (const HidDevice& d : c.atStart) present.push_back(&addHid(d));
  Records records;
  QZNotifyHandle handles[3] = {};
  ASSERT_EQ(RegisterNotify(onRecord, &records, handles), 1);
  ASSERT_NE(handles[2], nullptr) << "no udev monitor under the test bed";

  std::vector<Record> expected;
  // Hex in lower case with four digits: vendor 0x7a3d, product 0x7413 and node 3 give
  // "\\?\hid#vid_7a3d&pid_7413#hidraw3".
  auto nameOf = [](const HidDevice& d) {
    char name[64];
    snprintf(name, sizeof name, "\\\\?\\hid#vid_%04x&pid_%04x#hidraw%d", d.vendor, d.product, d.node);
    return std::string(name);
  };
  // Appends the expected record and waits until as many records have arrived, so each step's
  // record is in before the next step starts. Devices of other vendors expect decision -1.
  auto expect = [&](const HidDevice& d, uint32_t event) {
    const bool controller = d.vendor == 0x7a3d;
    expected.push_back({event, controller ? (event == QZ_DEVICE_ARRIVAL ? 1 : 0) : -1, "", nameOf(d)});
    ASSERT_TRUE(emulated::eventually([&] { return records.size() >= expected.size(); }))
        << "no record for " << nameOf(d);
  };
  // Devices present at registration expect no arrival record, only their removal.
  for (emulated::Fake* d : present) {
    unplug(*d);
    expect(*d, QZ_DEVICE_REMOVE_COMPLETE);
  }
  for (const HidDevice& later : c.later) {
    auto& d = addHid(later);
    umockdev_testbed_uevent(tb, d.sysfs.c_str(), "add");
    expect(d, QZ_DEVICE_ARRIVAL);
    unplug(d);
    expect(d, QZ_DEVICE_REMOVE_COMPLETE);
  }
  UnRegisterNotify(handles);

  static const uint8_t kHid[16] = QZ_CLASS_HID;
  std::lock_guard lock(records.mutex);
  std::string seen;
  for (const Record& r : records.seen) seen += std::to_string(r.event) + " " + r.name + "\n";
  // On a count mismatch, the message lists every record seen, as event and name.
  ASSERT_EQ(records.seen.size(), expected.size()) << seen;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(records.seen[i].event, expected[i].event);
    EXPECT_EQ(records.seen[i].name, expected[i].name);
    EXPECT_EQ(records.seen[i].guid, std::string(reinterpret_cast<const char*>(kHid), 16));
    EXPECT_EQ(records.seen[i].decision, expected[i].decision);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Emulated, HidrawWatch,
    ::testing::Values(
        WatchCase{"present at registration", {{.product = 0x7480, .node = 0}, {.product = 0x7413, .node = 1, .port = "2", .numbered = true}}, {}},
        WatchCase{"plugged in later", {}, {{.product = 0x7480, .node = 2, .port = "3"}, {.product = 0x7413, .node = 3, .port = "4", .numbered = true}}},
        WatchCase{"another vendor", {{.vendor = 0x046d, .product = 0xc52b, .node = 0}}, {{.vendor = 0x046d, .product = 0xc52b, .node = 1, .port = "2"}}}),
    caseName<WatchCase>);

}  // namespace

namespace {

// The tray program's core on the real libraries, started before any controller is there:
// a controller plugged in afterwards is announced by the library's udev watch, the view
// opens its touch input, and its touch-state reports switch the tray icon.
class TrayView : public qztest::RecordingView {
 public:
  qz::toolkit::RawInputReader reader;
  std::vector<int> fds;
  bool registerRawInput() override {
    open();
    return true;
  }
  void unregisterRawInput() override {
    reader.closeAll();
    fds.clear();
  }
  // refresh returns only nodes not yet opened, so each arriving controller's descriptor is added
  // to fds once.
  void controllersArrived() override { open(); }

 private:
  void open() {
    for (int fd : reader.refresh()) fds.push_back(fd);
  }
};

// Stubs for the core's other dependencies: timers never fire, the setting reads as 0 and is not
// stored, and monitor control does nothing.
struct IdleTimers : qz::toolkit::Timers {
  void start(int, int) override {}
  void stop(int) override {}
};
struct NoSetting : qz::toolkit::SettingStore {
  uint32_t read() override { return 0; }
  void write(uint32_t) override {}
};
struct NoMonitor : qz::toolkit::MonitorControl {
  void start(qz::toolkit::DeviceHandle) override {}
  void signalStop() override {}
};

class TrayLatePlug : public emulated::Bed, public ::testing::WithParamInterface<InputCase> {};

TEST_P(TrayLatePlug, AControllerPluggedInAfterStartReachesTheTouchState) {
  const auto& c = GetParam();
  TrayView view;
  IdleTimers timers;
  qz::toolkit::DlLibraryLoader loader;
  NoSetting setting;
  NoMonitor monitor;
  qztest::QueueDispatcher dispatcher;
  // Built with the real library loader and the queued dispatcher, so work handed to the
  // user-interface thread runs only when the test calls runAll.
  qz::toolkit::ToolKitCore core{qz::toolkit::CoreDeps{view, timers, loader, setting, monitor, dispatcher}};
  core.create(false, false);
  ASSERT_FALSE(core.closed());
  ASSERT_NE(core.otherLibrary(), nullptr) << "libQZ_OTHER.so not found";
  EXPECT_TRUE(view.fds.empty());

  auto& d = addHid({.product = c.product, .node = 5, .port = "5", .numbered = c.numbered});
  umockdev_testbed_uevent(tb, d.sysfs.c_str(), "add");
  ASSERT_TRUE(emulated::eventually([&] {
    // Queued work runs here, on the test thread, between checks.
    dispatcher.runAll();  // the user-interface thread's share of the device change
    return view.fds.size() == 1;
  })) << "the arrival did not open the controller's touch input";

  // Input reports go to the core as the view's socket notifier hands them on.
  auto touch = [&](const Bytes& report, int icon) {
    sendInput(d, report);
    return emulated::eventually([&] {
      // A non-blocking poll on each round. A waiting report goes through the reader to
      // core.onTouchReport, and the round succeeds once the tray icon has the wanted value.
      pollfd p{view.fds[0], POLLIN, 0};
      if (poll(&p, 1, 0) == 1)
        view.reader.readable(view.fds[0], [&](const uint8_t* r, size_t n) { core.onTouchReport(r, n); });
      return core.trayIcon().icon == icon;
    });
  };
  EXPECT_TRUE(touch(c.disabled, qz::toolkit::kIconDisabled)) << "touch disabled never reached the tray";
  EXPECT_TRUE(touch(c.enabled, qz::toolkit::kIconNormal)) << "touch enabled never reached the tray";
  // closeProgram must unregister raw input, which closes the reader and empties fds.
  core.closeProgram();
  EXPECT_TRUE(view.fds.empty());
}

INSTANTIATE_TEST_SUITE_P(Emulated, TrayLatePlug,
                         ::testing::Values(InputCase{"unnumbered", 0x7480, false, {0x8A}, {0x0A}, {0x00, 0x8A}},
                                           InputCase{"numbered", 0x7413, true, {0x02, 0x8A}, {0x02, 0x0A},
                                                     {0x02, 0x8A}}),
                         caseName<InputCase>);

}  // namespace
