// Real HID devices through hidapi's hidraw back end. Paths are made from the USB ids and
// the hidraw node: "\\?\hid#vid_7a3d&pid_7480#hidraw3" opens /dev/hidraw3.
#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "hid/hid_layer.h"
#include "hid/hid_report.h"

namespace qz::hid {
namespace {

bool g_initialised = false;

bool init() {
  if (!g_initialised) g_initialised = hid_init() == 0;
  return g_initialised;
}

// "/dev/hidrawN" -> N, or -1.
long hidrawNumber(const char* devnode) {
  const char* base = strrchr(devnode, '/');
  base = base ? base + 1 : devnode;
  if (strncmp(base, "hidraw", 6) != 0 || !base[6]) return -1;
  char* end = nullptr;
  long n = strtol(base + 6, &end, 10);
  return (*end || n < 0) ? -1 : n;
}

struct Entry {
  long node;
  uint16_t vendor, product;
};

bool enumerateHidapi(void* ctx, void (*add)(void*, const char*)) {
  if (!init()) return false;
  hid_device_info* list = hid_enumerate(0, 0);
  std::vector<Entry> entries;
  try {
    for (hid_device_info* d = list; d; d = d->next) {
      long n = d->path ? hidrawNumber(d->path) : -1;
      if (n < 0) continue;
      // hidapi lists a device once per top-level collection: keep one entry per node.
      if (std::none_of(entries.begin(), entries.end(), [n](const Entry& e) { return e.node == n; }))
        entries.push_back({n, d->vendor_id, d->product_id});
    }
  } catch (...) {
    hid_free_enumeration(list);
    return false;
  }
  hid_free_enumeration(list);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.node < b.node; });
  char path[kPathSize];
  for (const Entry& e : entries) {
    snprintf(path, sizeof path, "\\\\?\\hid#vid_%04x&pid_%04x#hidraw%ld", e.vendor, e.product, e.node);
    add(ctx, path);
  }
  return true;
}

// The node part of a real device's path, as a device file name.
bool devnodeOf(const char* path, char* out, size_t cap) {
  if (!parsePath(path, nullptr, nullptr)) return false;
  const char* node = path + 26;
  if (hidrawNumber(node) < 0) return false;
  return size_t(snprintf(out, cap, "/dev/%s", node)) < cap;
}

// True when the report descriptor declares report ids: hidraw then keeps the id in front
// of each input report, else it leaves it out.
bool reportsNumbered(const char* node) {
  HidrawNode info;
  return readHidrawNode(std::string("/sys/class/hidraw/") + (node + 5), &info) && info.touch.numbered;
}

struct RealDevice {
  hid_device* dev;
  bool numbered;
};

bool claimsHidapi(const char* path) {
  char node[64];
  return devnodeOf(path, node, sizeof node);
}

void* openHidapi(const char* path, int* err) {
  char node[64];
  if (!devnodeOf(path, node, sizeof node)) {
    *err = ENOENT;
    return nullptr;
  }
  // hidapi does not keep errno across its clean-up; ask first so a missing permission is
  // told apart from a missing device.
  if (access(node, R_OK | W_OK) != 0) {
    *err = errno;
    return nullptr;
  }
  if (!init()) {
    *err = ENODEV;
    return nullptr;
  }
  hid_device* dev = hid_open_path(node);
  if (!dev) {
    *err = errno ? errno : ENODEV;
    return nullptr;
  }
  auto* real = new (std::nothrow) RealDevice{dev, reportsNumbered(node)};
  if (!real) {
    hid_close(dev);
    *err = ENOMEM;
  }
  return real;
}

hid_device* hidOf(void* p) { return static_cast<RealDevice*>(p)->dev; }

void closeHidapi(void* p) {
  hid_close(hidOf(p));
  delete static_cast<RealDevice*>(p);
}

bool sendFeatureHidapi(void* dev, const uint8_t* data, size_t len) {
  return hid_send_feature_report(hidOf(dev), data, len) >= 0;
}

bool getFeatureHidapi(void* dev, uint8_t* data, size_t len) {
  // hidraw answers with the report id in data[0] and the report after it. A shorter
  // answer leaves old bytes behind the new ones: it is no report.
  int n = hid_get_feature_report(hidOf(dev), data, len);
  return n >= 0 && size_t(n) == len;
}

bool writeOutputHidapi(void* dev, const uint8_t* data, size_t len) {
  return hid_write(hidOf(dev), data, len) >= 0;
}

int readInputHidapi(void* p, uint8_t* data, size_t cap, int timeoutMs) {
  if (cap < 2) return -1;
  auto* real = static_cast<RealDevice*>(p);
  if (real->numbered) return hid_read_timeout(real->dev, data, cap, timeoutMs);
  // hidraw leaves the report id out of unnumbered reports; put the 0 back in front.
  int n = hid_read_timeout(real->dev, data + 1, cap - 1, timeoutMs);
  if (n <= 0) return n;
  data[0] = 0;
  return n + 1;
}

}  // namespace

bool usbPlace(const char* path, UsbPlace* out) {
  *out = UsbPlace{};
  char node[64];
  if (!devnodeOf(path, node, sizeof node)) return false;
  const size_t n = strnlen(node, sizeof out->node);
  if (n >= sizeof out->node) return false;
  memcpy(out->node, node, n + 1);
  udev* u = udev_new();
  if (!u) return true;
  if (udev_device* dev = udev_device_new_from_subsystem_sysname(u, "hidraw", node + 5)) {
    if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device")) {
      const char* serial = udev_device_get_sysattr_value(usb, "serial");
      const char* port = udev_device_get_sysname(usb);
      snprintf(out->serial, sizeof out->serial, "%s", serial ? serial : "");
      snprintf(out->port, sizeof out->port, "%s", port ? port : "");
    }
    udev_device_unref(dev);
  }
  udev_unref(u);
  return true;
}

const Backend kHidapiBackend = {
    "hidraw",          enumerateHidapi,   claimsHidapi,      openHidapi, closeHidapi,
    sendFeatureHidapi, getFeatureHidapi, writeOutputHidapi, readInputHidapi,
};

}  // namespace qz::hid
