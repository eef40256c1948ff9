// Controllers on emulated kernel devices: a umockdev test bed with USB devices, HID devices
// and hidraw nodes whose ioctls this process answers, and ttyUSB nodes backed by
// pseudo-terminals. The real back ends (hidapi's hidraw road, libudev, termios) run on them
// unchanged, in this process and in the programs it starts.
#pragma once
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "run_program.h"
#include "qzsim/model.h"

namespace emulated {

using Bytes = std::vector<uint8_t>;

// A vendor collection with six-byte feature reports, and a touch-screen collection whose
// one-byte input report is the touch state. Numbered: report ids 1 and 2.
inline Bytes reportDescriptor(bool numbered) {
  Bytes d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};
  if (numbered) d.insert(d.end(), {0x85, 0x01});
  d.insert(d.end(), {0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x05, 0x09, 0x02, 0xB1, 0x02, 0xC0,
                     0x05, 0x0D, 0x09, 0x04, 0xA1, 0x01});
  if (numbered) d.insert(d.end(), {0x85, 0x02});
  d.insert(d.end(), {0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x01, 0x09, 0x42, 0x81, 0x02, 0xC0});
  return d;
}

// One HID controller (or another vendor's HID device) on a hidraw node.
struct HidDevice {
  uint16_t vendor = 0x7a3d;
  uint16_t product = 0x7480;
  int node = 0;             // hidrawN
  std::string serial = "A1B2C3";
  std::string port = "1";   // USB port path below bus 1: "1", "2", "1.4"
  bool numbered = false;    // report descriptor declares report ids
  bool makeNode = true;     // false: udev lists it but /dev has no node

  // How the controller answers a read of a feature report: the bytes the ioctl returns
  // (fewer than asked for a short reply), or nullopt-like "fail" for an ioctl error.
  struct Answer {
    Bytes bytes;
    int err = 0;  // non-zero: the ioctl fails with this errno
  };
  // command: the last feature report sent (report id first); reads: how many reads
  // since that command. Default: a KRXM 4321 A, build 376, echoing other commands.
  std::function<Answer(const Bytes& command, int reads, size_t asked)> answer = nullptr;
  // When set, the simulator's controller model answers instead (commands, replies and bulk
  // blocks), so that whole qztool commands run as against the simulator.
  std::shared_ptr<qzsim::ControllerModel> model = nullptr;

  static Answer standard(const Bytes& c, size_t asked);
};

// A device of the test bed and what it was sent.
struct Fake : HidDevice {
  explicit Fake(const HidDevice& device) : HidDevice(device) {}
  std::mutex mutex;
  std::vector<Bytes> sent;  // every feature report sent, report id first
  Bytes lastCommand;
  int readsSinceCommand = 0;
  Bytes visible;      // the model's last reply, report id first
  std::string sysfs;  // the hidraw node's device in /sys
  std::string usb;    // the USB device above it
};

inline HidDevice::Answer HidDevice::standard(const Bytes& c, size_t asked) {
    Bytes r(asked, 0);
    if (c.size() < 6) return {r};
    r[0] = c[0];
    r[1] = c[1];
    if (c[1] == 0xEE) {
      const uint8_t id[4] = {0xE1, 0x10, 0x02, 0x01};
      for (int i = 0; i < 4 && size_t(2 + i) < asked; ++i) r[2 + i] = id[i];
    } else if (c[1] == 0xED) {
      const uint8_t v[4] = {0x03, 0x07, 0x78, 0x01};  // version 3.7, build 376
      for (int i = 0; i < 4 && size_t(2 + i) < asked; ++i) r[2 + i] = v[i];
    } else {
      for (size_t i = 2; i < asked && i < c.size(); ++i) r[i] = c[i];
    }
    return {r};
}

// True when umockdev's preload library is in this process.
inline bool preloaded() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libumockdev-preload") != std::string::npos) return true;
  return false;
}

// Waits up to 20 s for the condition; the bound only keeps a broken run from hanging.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// True when the nobody account can run the program (no closed directory on its path).
inline bool runsAsNobody(const std::string& program) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(access(program.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Result {
  int rc = -1;
  std::string out, err;
};

inline std::string slurp(const std::string& path) { return qztest::readFile(path); }

class Bed : public ::testing::Test {
 protected:
  UMockdevTestbed* tb = nullptr;
  GMainLoop* loop = nullptr;
  std::thread loopThread;
  std::vector<std::unique_ptr<Fake>> devices;
  std::vector<UMockdevIoctlBase*> handlers;
  std::string work;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> helpers;
  std::vector<pid_t> running;

  void SetUp() override {
    if (!preloaded())
      GTEST_SKIP() << "umockdev's preload library is not loaded (install Debian's umockdev; "
                      "LD_PRELOAD=libumockdev-preload.so.0 could not be used)";
    tb = umockdev_testbed_new();
    ASSERT_NE(tb, nullptr);
    loop = g_main_loop_new(nullptr, FALSE);
    loopThread = std::thread([this] { g_main_loop_run(loop); });
    // A quit before the loop runs is lost (the run starts afresh), so TearDown could wait for
    // ever: go on only once it runs.
    while (!g_main_loop_is_running(loop)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    char tmpl[] = "/tmp/qz-hidraw-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    work = tmpl;
    chmod(work.c_str(), 0755);
    unsetenv("QZ_NO_REAL_HID");
    unsetenv("QZ_VIRTUAL_HID_DIR");
    setenv("QZ_DRIVER_DIR", (work + "/no-driver").c_str(), 1);
  }

  void TearDown() override {
    for (pid_t pid : running) {  // a program a failed assertion left running
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    stopping = true;
    for (auto& t : helpers) t.join();
    if (loop) {
      g_main_loop_quit(loop);
      loopThread.join();
      g_main_loop_unref(loop);
    }
    for (auto* h : handlers) g_object_unref(h);
    if (tb) g_object_unref(tb);
    if (!work.empty()) std::system(("rm -rf '" + work + "'").c_str());
  }

  std::string root() {
    gchar* r = umockdev_testbed_get_root_dir(tb);
    std::string s = r;
    g_free(r);
    return s;
  }

  static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* dev = static_cast<Fake*>(data);
    const gulong req = umockdev_ioctl_client_get_request(client);
    const unsigned nr = req & 0xFF, kind = (req >> 8) & 0xFF, size = (req >> 16) & 0x3FFF;
    if (kind != 'H') return FALSE;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    auto write = [&](const Bytes& bytes, size_t cap) {
      GError* error = nullptr;
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, cap, &error);
      if (!d) {
        g_clear_error(&error);
        return false;
      }
      umockdev_ioctl_data_update(d, 0, const_cast<guint8*>(bytes.data()), gint(bytes.size()));
      return true;
    };
    const Bytes desc = reportDescriptor(dev->numbered);
    switch (nr) {
      case 1:  // HIDIOCGRDESCSIZE
      case 2: {  // HIDIOCGRDESC: the size, then the descriptor
        const uint32_t n = uint32_t(desc.size());
        Bytes b = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        if (nr == 2) b.insert(b.end(), desc.begin(), desc.end());
        write(b, nr == 2 ? 4 + 4096 : 4);
        break;
      }
      case 3: {  // HIDIOCGRAWINFO: bus, vendor, product
        uint32_t bus = 3;
        int16_t v = int16_t(dev->vendor), p = int16_t(dev->product);
        Bytes b(8);
        memcpy(b.data(), &bus, 4);
        memcpy(b.data() + 4, &v, 2);
        memcpy(b.data() + 6, &p, 2);
        write(b, 8);
        break;
      }
      case 6: {  // HIDIOCSFEATURE
        GError* error = nullptr;
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, size, &error);
        if (!d) {
          g_clear_error(&error);
          umockdev_ioctl_client_complete(client, -1, EFAULT);
          return TRUE;
        }
        Bytes sent(d->data, d->data + std::min<size_t>(size, size_t(d->data_len)));
        std::lock_guard lock(dev->mutex);
        dev->sent.push_back(sent);
        dev->lastCommand = sent;
        dev->readsSinceCommand = 0;
        if (dev->model && sent.size() == 6) {
          qzsim::Packet reply{};
          if (dev->model->command({sent[1], sent[2], sent[3], sent[4], sent[5]}, &reply))
            dev->visible = {sent[0], reply[0], reply[1], reply[2], reply[3], reply[4]};
        }
        umockdev_ioctl_client_complete(client, size, 0);
        return TRUE;
      }
      case 7: {  // HIDIOCGFEATURE
        HidDevice::Answer a;
        {
          std::lock_guard lock(dev->mutex);
          const int reads = dev->readsSinceCommand++;
          if (dev->model && size == 6) {
            a.bytes = dev->visible.empty() ? Bytes(6, 0) : dev->visible;
          } else if (dev->model) {  // a bulk block: report id, then the block
            a.bytes.assign(size, 0);
            a.bytes[0] = dev->lastCommand.empty() ? 0 : dev->lastCommand[0];
            dev->model->nextBlock(a.bytes.data() + 1, size - 1);
          } else {
            a = dev->answer ? dev->answer(dev->lastCommand, reads, size) : HidDevice::standard(dev->lastCommand, size);
          }
        }
        if (a.err) {
          umockdev_ioctl_client_complete(client, -1, a.err);
          return TRUE;
        }
        if (a.bytes.size() > size) a.bytes.resize(size);
        write(a.bytes, size);
        umockdev_ioctl_client_complete(client, glong(a.bytes.size()), 0);
        return TRUE;
      }
      default: return FALSE;
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }

  // Adds the USB device, its interface, the HID device and the hidraw node.
  Fake& addHid(const HidDevice& device) {
    auto dev = std::make_unique<Fake>(device);
    Fake& d = *dev;
    char vid[8], pid[8], hidName[40], hidId[40], usbName[32], product[24], intfName[40];
    snprintf(vid, sizeof vid, "%04x", d.vendor);
    snprintf(pid, sizeof pid, "%04x", d.product);
    snprintf(usbName, sizeof usbName, "usb1/1-%s", d.port.c_str());
    snprintf(intfName, sizeof intfName, "1-%s:1.0", d.port.c_str());
    snprintf(hidName, sizeof hidName, "0003:%04X:%04X.%04X", d.vendor, d.product, d.node + 1);
    snprintf(hidId, sizeof hidId, "0003:%08X:%08X", d.vendor, d.product);
    snprintf(product, sizeof product, "%s/%x/100", vid, d.product);
    gchar* usb = umockdev_testbed_add_device(tb, "usb", usbName, nullptr, "idVendor", vid, "idProduct", pid,
                                             "bcdDevice", "0100", "manufacturer", "Test", "product", "Touch",
                                             "serial", d.serial.c_str(), nullptr, "DEVTYPE", "usb_device",
                                             "PRODUCT", product, "ID_SERIAL_SHORT", d.serial.c_str(), nullptr);
    EXPECT_NE(usb, nullptr);
    d.usb = usb;
    gchar* intf = umockdev_testbed_add_device(tb, "usb", intfName, usb, "bInterfaceNumber", "00", nullptr,
                                              "DEVTYPE", "usb_interface", nullptr);
    const std::string phys = "usb-0000:00:01.0-" + d.port + "/input0";
    gchar* hid = umockdev_testbed_add_device(tb, "hid", hidName, intf, nullptr, "HID_ID", hidId, "HID_NAME",
                                             "Test Touch", "HID_PHYS", phys.c_str(), "HID_UNIQ",
                                             d.serial.c_str(), nullptr);
    EXPECT_NE(hid, nullptr);
    const Bytes desc = reportDescriptor(d.numbered);
    umockdev_testbed_set_attribute_binary(tb, hid, "report_descriptor", const_cast<guint8*>(desc.data()),
                                          gint(desc.size()));
    const std::string node = "hidraw" + std::to_string(d.node);
    const std::string sysPath = std::string(hid).substr(4) + "/hidraw/" + node;  // without "/sys"
    d.sysfs = "/sys" + sysPath;
    if (d.makeNode) {
      const std::string text = "P: " + sysPath + "\nN: " + node + "\nE: DEVNAME=/dev/" + node +
                               "\nE: SUBSYSTEM=hidraw\nE: MAJOR=241\nE: MINOR=" + std::to_string(d.node) +
                               "\nA: dev=241:" + std::to_string(d.node) + "\n";
      GError* error = nullptr;
      EXPECT_TRUE(umockdev_testbed_add_from_string(tb, text.c_str(), &error)) << (error ? error->message : "");
      g_clear_error(&error);
      // The kernel links a hidraw node's directory to its HID device; the test bed does not.
      EXPECT_EQ(symlink("../..", (root() + d.sysfs + "/device").c_str()), 0);
      UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
      g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), &d);
      EXPECT_TRUE(umockdev_testbed_attach_ioctl(tb, ("/dev/" + node).c_str(), handler, &error))
          << (error ? error->message : "");
      g_clear_error(&error);
      handlers.push_back(handler);
    } else {
      const std::string minor = std::to_string(d.node), devname = "/dev/" + node,
                        dev = "241:" + minor;
      gchar* raw = umockdev_testbed_add_device(tb, "hidraw", node.c_str(), hid, "dev", dev.c_str(), nullptr,
                                               "DEVNAME", devname.c_str(), "MAJOR", "241", "MINOR",
                                               minor.c_str(), nullptr);
      EXPECT_NE(raw, nullptr);
      if (raw) {
        EXPECT_EQ(symlink("..", (root() + raw + "/device").c_str()), 0);
      }
      g_free(raw);
    }
    g_free(usb);
    g_free(intf);
    g_free(hid);
    devices.push_back(std::move(dev));
    return d;
  }

  // Unplugs: the node's ioctls end, udev tells of the removal, the devices go.
  void unplug(Fake& d) {
    const std::string node = "/dev/hidraw" + std::to_string(d.node);
    umockdev_testbed_uevent(tb, d.sysfs.c_str(), "remove");
    umockdev_testbed_detach_ioctl(tb, node.c_str(), nullptr);
    umockdev_testbed_remove_device(tb, d.usb.c_str());
  }

  // Input reports: what is written to the node's other end is what read() returns.
  void sendInput(const HidDevice& d, const Bytes& report) {
    int fd = umockdev_testbed_get_dev_fd(tb, ("/dev/hidraw" + std::to_string(d.node)).c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, report.data(), report.size()), ssize_t(report.size()));
  }

  // A USB serial adapter's ttyUSB node; a thread answers six-byte frames as a KRXM 4321 A.
  std::string addSerialController(int n) {
    const std::string node = "ttyUSB" + std::to_string(n);
    gchar* usb = umockdev_testbed_add_device(tb, "usb", ("usb2/2-" + std::to_string(n + 1)).c_str(), nullptr,
                                             "idVendor", "0403", "idProduct", "6001", "serial", "FT1234",
                                             nullptr, "DEVTYPE", "usb_device", nullptr);
    const std::string text = "P: " + std::string(usb).substr(4) + "/" + node + "/tty/" + node + "\nN: " + node +
                             "\nE: DEVNAME=/dev/" + node +
                             "\nE: SUBSYSTEM=tty\nE: ID_BUS=usb\nE: ID_VENDOR_ID=0403\nE: ID_MODEL_ID=6001"
                             "\nE: ID_SERIAL_SHORT=FT1234\nE: MAJOR=188\nE: MINOR=" +
                             std::to_string(n) + "\nA: dev=188:" + std::to_string(n) + "\n";
    g_free(usb);
    GError* error = nullptr;
    EXPECT_TRUE(umockdev_testbed_add_from_string(tb, text.c_str(), &error)) << (error ? error->message : "");
    g_clear_error(&error);
    int fd = umockdev_testbed_get_dev_fd(tb, ("/dev/" + node).c_str());
    EXPECT_GE(fd, 0);
    helpers.emplace_back([this, fd] {
      Bytes frame;
      while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        uint8_t buf[64];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) continue;
        frame.insert(frame.end(), buf, buf + n);
        while (frame.size() >= 6) {
          Bytes reply(frame.begin(), frame.begin() + 6);
          frame.erase(frame.begin(), frame.begin() + 6);
          if (reply[0] == 0xEE) reply = {0xEE, 0xE1, 0x10, 0x02, 0x01, 0};
          unsigned sum = 0;
          for (int i = 0; i < 5; ++i) sum += reply[i];
          reply[5] = uint8_t(~sum);
          if (::write(fd, reply.data(), 6) != 6) break;
        }
      }
    });
    return "/dev/" + node;
  }

  // The test bed's own file for a /dev or /sys path.
  std::string inBed(const std::string& path) { return root() + path; }

  // Opens up the test bed for a program run as another user (the nobody account).
  // (the preload library connects to the test bed's sockets to have ioctls answered).
  void shareBed() {
    std::system(("chmod -R a+rX '" + root() + "' && find '" + root() + "' -type s -exec chmod a+w {} +").c_str());
  }

  // Runs qztool with the test bed's environment (inherited); asNobody drops root first.
  Result qztool(std::vector<std::string> args, bool asNobody = false) {
    return finish(start(std::move(args), asNobody));
  }

  pid_t start(std::vector<std::string> args, bool asNobody = false) {
    qztest::ProgramFiles files{work, "", work + "/stdout", work + "/stderr", nullptr};
    if (asNobody)
      files.inChild = [] {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
      };
    const pid_t pid = qztest::startProgram(QZTOOL_PATH, std::move(args), files);
    running.push_back(pid);
    return pid;
  }

  std::string output() { return slurp(work + "/stdout"); }
  std::string errors() { return slurp(work + "/stderr"); }

  // Waits for the program (killing it after 30 s: a hang fails the test, not the run).
  Result finish(pid_t pid) {
    const std::string out = work + "/stdout", err = work + "/stderr";
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "qztool did not end";
    }
    running.erase(std::remove(running.begin(), running.end(), pid), running.end());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }
};

}  // namespace emulated
