/*
 * Watches for device arrivals and removals on a thread of its own. A Watch owns a list of sources,
 * each with one pollable descriptor. run() polls them together with a stop eventfd and calls drain
 * on each ready source, which hands changes back through Watch::report to the sink. Calls must go
 * create, add sources, start, destroy. DirectorySource follows a socket directory and its parent
 * with inotify, so the directory may vanish and come back. HidrawSource follows udev hidraw events
 * and remembers names so that removals can be named.
 */
#include "notify/notify.h"

#include "hid/hid_report.h"

#include <dirent.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qz::notify {
namespace {

// Capacity of every interface name built here; a name that does not fit is not reported.
constexpr size_t kNameSize = 260;

// run() reads fd() once, when it builds its poll set, so a source's descriptor must not change
// while the thread runs.
class Source {
 public:
  virtual ~Source() = default;
  virtual int fd() const = 0;
  // Reads what is pending and reports each change through report(change, name).
  virtual void drain(Watch& w) = 0;
};

}  // namespace

class Watch {
 public:
  std::vector<std::unique_ptr<Source>> sources;
  int stopFd = -1;
  std::thread thread;
  Sink sink = nullptr;
  void* ctx = nullptr;
  // destroy sets this from any thread; report checks it, so no new sink call begins once destroy
  // has started.
  std::atomic<bool> stopping{false};
  std::atomic<bool> freeOnExit{false};

  ~Watch() {
    if (stopFd >= 0) close(stopFd);
  }

  void report(Change change, const char* name) {
    if (!stopping.load()) sink(ctx, change, name);
  }

  void run() {
    // Slot 0 is the stop eventfd and slot i+1 is source i; the array is built once, so all sources
    // must be added before start.
    std::vector<pollfd> fds(sources.size() + 1);
    fds[0] = {stopFd, POLLIN, 0};
    for (size_t i = 0; i < sources.size(); ++i) fds[i + 1] = {sources[i]->fd(), POLLIN, 0};
    while (!stopping.load()) {
      int n = poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Any poll error other than EINTR ends the thread; the watch then stays silent until
        // destroyed.
        break;
      }
      // Any event on the stop descriptor ends the loop before the sources are drained.
      if (fds[0].revents) break;
      for (size_t i = 0; i < sources.size() && !stopping.load(); ++i) {
        if (!fds[i + 1].revents) continue;
        try {
          sources[i]->drain(*this);
        } catch (...) {
          // Out of memory while naming a device: that change goes unreported.
        }
      }
    }
    // Set only when destroy ran inside the sink and detached the thread; no member may be touched
    // after the delete.
    if (freeOnExit.load()) delete this;
  }
};

namespace {

bool isSocket(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class DirectorySource : public Source {
 public:
  // Trailing slashes are trimmed before the split: "/run/qz/vhid/" gives parent "/run/qz" and base
  // "vhid", "/x" gives parent "/", and "vhid" gives parent ".".
  DirectorySource(std::string dir, NameMap map) : dir_(std::move(dir)), map_(map) {
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
    size_t slash = dir_.rfind('/');
    if (slash == std::string::npos) {
      parent_ = ".";
      base_ = dir_;
    } else {
      parent_ = slash == 0 ? "/" : dir_.substr(0, slash);
      base_ = dir_.substr(slash + 1);
    }
  }
  ~DirectorySource() override {
    if (fd_ >= 0) close(fd_);
  }

  bool init() {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    // The parent is watched for as long as the source lives: it tells at once when the
    // directory goes or comes (the directory's own end event waits for every socket of it
    // to be closed).
    bool parent = watchParent();
    bool dir = watchDir();
    // One watch is enough: with only the parent watched, the directory is taken up when it is
    // created.
    return parent || dir;
  }

  int fd() const override { return fd_; }

  void drain(Watch& w) override {
    // The buffer is aligned so that each event header can be read in place.
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      // The descriptor is non-blocking, so an empty queue makes read fail and ends the drain.
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        // Each record is the fixed header followed by len bytes of padded name.
        at += ssize_t(sizeof(inotify_event) + ev->len);
        handle(w, *ev);
      }
    }
  }

 private:
  // IN_ONLYDIR makes the watch fail when the path is not a directory.
  static constexpr uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  static constexpr uint32_t kParentEvents =
      IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;

  bool watchDir() {
    wdDir_ = inotify_add_watch(fd_, dir_.c_str(), kDirEvents);
    return wdDir_ >= 0;
  }
  bool watchParent() {
    wdParent_ = inotify_add_watch(fd_, parent_.c_str(), kParentEvents);
    return wdParent_ >= 0;
  }
  void dropDir() {
    if (wdDir_ >= 0) inotify_rm_watch(fd_, wdDir_);
    wdDir_ = -1;
  }

  void reportEntry(Watch& w, Change change, const char* entry) {
    char name[kNameSize];
    // Arrivals must be sockets (checked with lstat, so symlinks fail); removals cannot be checked
    // because the entry is already gone.
    if (change == Change::kArrival && !isSocket(dir_ + "/" + entry)) return;
    if (map_(entry, name, sizeof name)) w.report(change, name);
  }

  // An entry event, after the scan that follows a new directory watch: a creation the scan
  // has already reported is not reported again.
  void entryEvent(Watch& w, Change change, const char* entry) {
    // Example: the scan reports "hid#a", then its queued IN_CREATE arrives and only erases the
    // mark, with no second arrival; an IN_DELETE erases the mark and is still reported.
    auto it = scanned_.find(entry);
    if (it != scanned_.end()) {
      scanned_.erase(it);
      if (change == Change::kArrival) return;
    }
    reportEntry(w, change, entry);
  }

  void handle(Watch& w, const inotify_event& ev) {
    if (ev.wd == wdDir_ && wdDir_ >= 0) {
      if (ev.mask & IN_IGNORED) {
        // The kernel has dropped this watch, so the number is no longer taken for the directory.
        wdDir_ = -1;
      } else if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        dropDir();
      } else if (ev.len > 0 && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
        entryEvent(w, Change::kArrival, ev.name);
      } else if (ev.len > 0 && (ev.mask & (IN_DELETE | IN_MOVED_FROM))) {
        entryEvent(w, Change::kRemoval, ev.name);
      }
    } else if (ev.wd == wdParent_ && wdParent_ >= 0) {
      if (ev.mask & IN_IGNORED) {
        wdParent_ = -1;
      } else if (ev.len > 0 && base_ == ev.name) {
        if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
          dropDir();
        } else if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
          // Any old watch is dropped first; the scan then catches sockets made before the new
          // watch took hold.
          dropDir();
          if (watchDir()) scanNewDir(w);
        }
      }
    }
  }

  // The directory (new or back) is watched: reports the sockets made between its creation
  // and its watch, whose creation events may still be queued behind.
  void scanNewDir(Watch& w) {
    // Cleared so that marks from an earlier scan cannot swallow arrivals in the new directory.
    scanned_.clear();
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        // "." and ".." are not sockets and are skipped here.
        if (!isSocket(dir_ + "/" + e->d_name)) continue;
        scanned_.insert(e->d_name);
        reportEntry(w, Change::kArrival, e->d_name);
      }
      closedir(d);
    }
  }

  std::string dir_, parent_, base_;
  NameMap map_;
  std::set<std::string> scanned_;  // reported by the last scan, creation event not yet seen
  int fd_ = -1;
  int wdDir_ = -1;
  int wdParent_ = -1;
};

class HidrawSource : public Source {
 public:
  ~HidrawSource() override {
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
  }

  bool init() {
    udev_ = udev_new();
    if (!udev_) return false;
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    // On failure, addSource frees the source, and the destructor unrefs whatever was made.
    if (!monitor_ || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0)
      return false;
    // Name the devices present now, so that their removal can be named too: once a device
    // is gone its parent's ids can no longer be read.
    if (udev_enumerate* e = udev_enumerate_new(udev_)) {
      udev_enumerate_add_match_subsystem(e, "hidraw");
      udev_enumerate_scan_devices(e);
      udev_list_entry* entry;
      udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
        if (udev_device* dev = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry))) {
          remember(dev);
          udev_device_unref(dev);
        }
      }
      udev_enumerate_unref(e);
    }
    return true;
  }

  int fd() const override { return udev_monitor_get_fd(monitor_); }

  void drain(Watch& w) override {
    // Each received device is unreffed at the end of the loop body, after its names have been
    // copied.
    while (udev_device* dev = udev_monitor_receive_device(monitor_)) {
      const char* action = udev_device_get_action(dev);
      const char* node = udev_device_get_sysname(dev);
      if (action && node && strcmp(action, "add") == 0) {
        if (const std::string* name = remember(dev)) w.report(Change::kArrival, name->c_str());
      } else if (action && node && strcmp(action, "remove") == 0) {
        // Only nodes named earlier (at init or on add) are reported as removed; a node whose ids
        // could not be read stays silent.
        auto it = names_.find(node);
        if (it != names_.end()) {
          std::string name = std::move(it->second);
          names_.erase(it);
          w.report(Change::kRemoval, name.c_str());
        }
      }
      udev_device_unref(dev);
    }
  }

 private:
  const std::string* remember(udev_device* dev) {
    const char* node = udev_device_get_sysname(dev);
    const char* dir = udev_device_get_syspath(dev);
    qz::hid::HidrawNode info;
    char name[kNameSize];
    if (!node || !dir || !qz::hid::readHidrawNode(dir, &info) ||
        !hidrawInterfaceName(info.vendor, info.product, node, name, sizeof name))
      return nullptr;
    // An add for a node that is already known replaces its stored name.
    std::string& slot = names_[node];
    slot = name;
    return &slot;
  }

  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  std::map<std::string, std::string> names_;  // hidraw node -> interface name
};

template <typename S, typename... Args>
bool addSource(Watch* w, Args&&... args) {
  // If init fails or allocation throws, the unique_ptr frees the source and the watch is left
  // unchanged.
  if (!w) return false;
  try {
    auto s = std::make_unique<S>(std::forward<Args>(args)...);
    if (!s->init()) return false;
    w->sources.push_back(std::move(s));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

Watch* create() {
  auto* w = new (std::nothrow) Watch;
  if (!w) return nullptr;
  // The stop eventfd is non-blocking; destroy writes 1 to it to wake poll.
  w->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->stopFd < 0) {
    delete w;
    return nullptr;
  }
  return w;
}

bool addDirectory(Watch* w, const char* dir, NameMap map) {
  // A null or empty dir and a null map are refused before any allocation.
  return dir && *dir && map && addSource<DirectorySource>(w, std::string(dir), map);
}

bool addHidraw(Watch* w) { return addSource<HidrawSource>(w); }

bool start(Watch* w, Sink sink, void* ctx) {
  // The sink and ctx are stored before the thread starts, so run sees them from its first report.
  if (!w || !sink || w->sources.empty()) return false;
  w->sink = sink;
  w->ctx = ctx;
  try {
    w->thread = std::thread(&Watch::run, w);
  } catch (...) {
    return false;
  }
  return true;
}

void destroy(Watch* w) {
  if (!w) return;
  w->stopping.store(true);
  uint64_t one = 1;
  if (w->stopFd >= 0 && write(w->stopFd, &one, sizeof one) < 0) {
    // The counter cannot overflow from one write; the flag above stops the thread anyway
    // at its next wake-up.
  }
  // Never started: free now. Called from the sink on the watch's own thread: it cannot join
  // itself, so it detaches and run frees the watch. Otherwise it waits for the thread, then frees.
  if (!w->thread.joinable()) {
    delete w;
  } else if (w->thread.get_id() == std::this_thread::get_id()) {
    w->freeOnExit.store(true);
    w->thread.detach();
  } else {
    w->thread.join();
    delete w;
  }
}

bool hidrawInterfaceName(uint16_t vendor, uint16_t product, const char* node, char* out, size_t cap) {
  if (!node) return false;
  // Example: vendor 0x7a3d, product 0x7413 and node "hidraw3" give
  // "\\?\hid#vid_7a3d&pid_7413#hidraw3"; truncation returns false.
  int n = snprintf(out, cap, "\\\\?\\hid#vid_%04x&pid_%04x#%s", vendor, product, node);
  return n > 0 && size_t(n) < cap;
}

bool hidrawInterfaceName(const char* hidId, const char* node, char* out, size_t cap) {
  uint16_t vendor = 0, product = 0;
  // The ids come from HID_ID text such as "0003:00007A3D:00007413"; a parse failure returns false
  // before any name is written.
  return qz::hid::parseHidId(hidId, &vendor, &product) && hidrawInterfaceName(vendor, product, node, out, cap);
}

}  // namespace qz::notify
