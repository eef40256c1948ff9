/*
 * Turns controller paths into lock files and holds flock locks on them for ControllerLocks.
 * controllerNode maps a path to the device node it stands for, and controllerLockPath hashes that
 * node into a file name inside the directory chosen by controllerLockDirectory. acquire builds
 * those names, sorts and dedupes them, and locks them in that order, retrying under one shared
 * deadline. held_ is the only state: keepOnly and release drop its entries through letGo, which
 * unlinks each file before closing its descriptor. controllerCandidates lists the paths a finder
 * may probe, and lockHolder reads /proc/locks to name whoever blocks a lock.
 */
#include "desktop/controller_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "desktop/named_lock.h"
#include "desktop/safe_dir.h"
#include "common/env.h"
#include "hid/hid_report.h"

namespace qz::desktop {
namespace {

constexpr char kHidPrefix[] = "\\\\?\\";  // the four characters \\?\ of a HID interface path

// An unset variable reads as empty, so callers treat unset and empty alike.
std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// The node a path leads to, following symlinks (udev's, a serial adapter's by-id link).
// Links are read one by one rather than through realpath(), which test beds that emulate
// /dev by a preload library do not all carry through.
std::string resolved(const std::string& path) {
  std::string node = path;
  // Stops when readlink fails on a node that is not a link, or after 16 hops, so a link cycle ends
  // on whatever node was reached.
  for (int hops = 0; hops < 16; ++hops) {
    char target[PATH_MAX];
    const ssize_t n = readlink(node.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    // readlink does not terminate its result; reading at most sizeof target - 1 bytes leaves room
    // for the terminator.
    target[n] = '\0';
    const size_t slash = node.rfind('/');
    // A relative target is joined to the link's directory without normalising: /dev/serial/by-id/x
    // pointing to ../../ttyUSB0 becomes /dev/serial/by-id/../../ttyUSB0.
    node = target[0] == '/' || slash == std::string::npos ? std::string(target) : node.substr(0, slash + 1) + target;
  }
  return node;
}

uint64_t fnv1a(const std::string& s) {
  // These are the 64-bit FNV-1a offset basis and prime; each byte is xored in, then the hash is
  // multiplied.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void sleepMs(int ms) {
  // For 1500 ms this is 1 s and 500000000 ns; nanosleep writes the time left back into ts, so an
  // interrupted sleep resumes with only the remainder.
  timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool isSocket(const std::string& path) {
  struct stat st;
  // lstat, so a symlink to a socket does not count.
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The vendor and product of a hidraw device, from sysfs.
bool hidrawIds(const std::string& name, unsigned* vendor, unsigned* product) {
  qz::hid::HidrawNode node;
  if (!qz::hid::readHidrawNode("/sys/class/hidraw/" + name, &node)) return false;
  *vendor = node.vendor;
  *product = node.product;
  return true;
}

}  // namespace

// A non-empty QZ_LOCK_DIR always wins. If /run/lock exists but fails the safety check, the result
// is empty and there is no fallback to lockDirectory.
std::string controllerLockDirectory(std::string* why) {
  std::string dir = env("QZ_LOCK_DIR");
  if (!dir.empty()) return safeDirectory(dir, true, why) ? dir : std::string();
  struct stat st;
  if (lstat("/run/lock", &st) == 0) return safeDirectory("/run/lock", true, why) ? "/run/lock" : std::string();
  dir = lockDirectory(why);
  return dir;
}

std::string controllerNode(const std::string& path) {
  if (path.compare(0, 4, kHidPrefix) == 0) {
    // Without a '#', rfind gives npos and the +1 makes the tail the whole path. A tail like
    // hidraw3 maps to /dev/hidraw3; a bare "hidraw" is refused.
    const std::string tail = path.substr(path.rfind('#') + 1);
    if (tail.size() > 6 && tail.compare(0, 6, "hidraw") == 0 &&
        tail.find_first_not_of("0123456789", 6) == std::string::npos)
      return "/dev/" + tail;
    // substr(4) strips the four-character prefix, so the name is looked up as a socket in the
    // virtual directory.
    if (const char* dir = qz::env::virtualHidDir()) return resolved(std::string(dir) + "/" + path.substr(4));
    return path;
  }
  return resolved(path);
}

std::string controllerLockPath(const std::string& dir, const std::string& path) {
  const std::string node = controllerNode(path);
  // A readable part for people looking at the directory; the hash keeps names apart.
  std::string readable;
  // Keeps the last 40 characters of the node and maps anything outside letters, digits, '.', '-'
  // and '_' to '_'. For example, /dev/hidraw3 becomes _dev_hidraw3. The hash covers the whole
  // node.
  for (unsigned char c : node.substr(node.size() > 40 ? node.size() - 40 : 0))
    readable += (isalnum(c) || c == '.' || c == '-' || c == '_') ? char(c) : '_';
  char hash[17];
  // Sixteen hex digits plus the terminator fill hash[17] exactly.
  snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(node)));
  return dir + "/qz-controller-" + readable + "-" + hash + ".lock";
}

std::vector<std::string> controllerCandidates(bool driver, bool hid) {
  std::vector<std::string> out;
  if (driver) {
    const std::string dir = qz::env::driverDir();
    // Probes each prefix with instances 0 to 15 by name. Only the names that exist as sockets are
    // kept.
    for (const char* format : {"QZUKRXM_API", "QZU2K_API", "QZSKRXM_API", "QZS2K_API"})
      for (int i = 0; i < 16; ++i) {
        std::string p = dir + "/" + format + std::to_string(i);
        if (isSocket(p)) out.push_back(p);
      }
  }
  if (hid) {
    if (!qz::env::noRealHid()) {
      if (DIR* d = opendir("/sys/class/hidraw")) {
        while (dirent* e = readdir(d)) {
          unsigned vendor = 0, product = 0;
          // Keeps only hidraw entries whose sysfs vendor is 0x7a3d. The product is masked to four
          // hex digits, so the path matches the virtual-HID form.
          if (strncmp(e->d_name, "hidraw", 6) != 0 || !hidrawIds(e->d_name, &vendor, &product) || vendor != 0x7a3d)
            continue;
          char p[96];
          snprintf(p, sizeof p, "%shid#vid_7a3d&pid_%04x#%s", kHidPrefix, product & 0xFFFF, e->d_name);
          out.push_back(p);
        }
        closedir(d);
      }
    }
    if (const char* virtualDir = qz::env::virtualHidDir()) {
      const std::string dir = virtualDir;
      if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
          if (strncmp(e->d_name, "hid#vid_7a3d", 12) == 0 && isSocket(dir + "/" + e->d_name))
            out.push_back(kHidPrefix + std::string(e->d_name));
        closedir(d);
      }
    }
  }
  return out;
}

std::string lockHolder(const std::string& lockPath) {
  struct stat st;
  if (stat(lockPath.c_str(), &st) != 0) return {};
  // The lock file is matched by device and inode, not by name. The scan stops at the first FLOCK
  // line that matches.
  FILE* f = fopen("/proc/locks", "re");
  if (!f) return {};
  char line[256];
  long pid = 0;
  while (!pid && fgets(line, sizeof line, f)) {
    char kind[16], type[16], mode[16];
    long p = 0;
    unsigned maj = 0, min = 0;
    unsigned long inode = 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"; waiters carry "->" and are skipped
    if (sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, type, mode, &p, &maj, &min, &inode) == 7 &&
        strcmp(kind, "FLOCK") == 0 && maj == major(st.st_dev) && min == minor(st.st_dev) && inode == st.st_ino)
      pid = p;
  }
  fclose(f);
  if (!pid) return {};
  std::string who = "pid " + std::to_string(pid);
  if (FILE* c = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re")) {
    char name[64] = {};
    if (fgets(name, sizeof name, c)) {
      // comm ends in a newline, which is cut before the name goes in parentheses.
      name[strcspn(name, "\n")] = 0;
      who += std::string(" (") + name + ")";
    }
    fclose(c);
  }
  return who;
}

bool ControllerLocks::acquire(const std::vector<std::string>& paths, int waitMs, std::string* error) {
  // Any set held from an earlier call is dropped first, so a failure leaves nothing held.
  release();
  if (paths.empty()) return true;  // nothing to hold
  std::string why;
  const std::string dir = controllerLockDirectory(&why);
  if (dir.empty()) {
    *error = "no safe directory for the controller locks: " + why;
    return false;
  }
  struct Want {
    std::string file, node, path;
  };
  std::vector<Want> want;
  for (const auto& p : paths) want.push_back({controllerLockPath(dir, p), controllerNode(p), p});
  // Two paths to one node, such as a link and its target, share a file and are locked once. A
  // second flock through another descriptor in this same process would block on the first.
  std::sort(want.begin(), want.end(), [](const Want& a, const Want& b) { return a.file < b.file; });
  want.erase(std::unique(want.begin(), want.end(), [](const Want& a, const Want& b) { return a.file == b.file; }),
             want.end());

  // One deadline covers every lock in the set. A negative waitMs counts as 0, which gives each
  // lock a single try.
  const int64_t deadline = nowMs() + std::max(waitMs, 0);
  for (const auto& w : want) {
    int fd = -1;
    int pause = 5;
    for (;;) {
      // The descriptor is kept across retries and is reopened only after the name check drops it.
      if (fd < 0) fd = openLockFile(w.file, 0644, &why);
      if (fd < 0) {
        release();
        *error = "cannot lock controller " + w.path + ": " + why;
        return false;
      }
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // A holder removes its file when it lets go: a lock on a file no longer under the
        // name locks nothing, so take the name again.
        struct stat mine, named;
        if (fstat(fd, &mine) == 0 && lstat(w.file.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
            mine.st_ino == named.st_ino)
          break;
        close(fd);
        fd = -1;
        continue;
      }
      const int e = errno;
      if (e == EINTR) continue;
      // Any error other than EWOULDBLOCK fails at once. EWOULDBLOCK fails only once the deadline
      // has passed, and the holder is looked up while the file still exists.
      if (e != EWOULDBLOCK || nowMs() >= deadline) {
        std::string holder = e == EWOULDBLOCK ? lockHolder(w.file) : std::string();
        close(fd);
        release();
        if (e != EWOULDBLOCK)
          *error = "cannot lock controller " + w.path + ": " + strerror(e);
        else
          *error = "controller " + w.path + " is in use by " + (holder.empty() ? "another program" : holder) +
                   " (waited " + std::to_string(waitMs / 1000) + " s); try again when it has finished";
        return false;
      }
      // Pauses grow 5, 10, 20, 40, 50, 50 ms and never sleep past the deadline.
      sleepMs(int(std::min<int64_t>(pause, deadline - nowMs())));
      pause = std::min(pause * 2, 50);
    }
    // Locks are appended in sorted order. A later failure releases the ones taken so far.
    held_.push_back({w.node, w.file, fd});
  }
  return true;
}

void ControllerLocks::keepOnly(const std::string& path) {
  const std::string node = controllerNode(path);
  // Compared by node, so any spelling of the chosen controller's path keeps its lock.
  auto keep = std::partition(held_.begin(), held_.end(), [&](const Held& h) { return h.node == node; });
  for (auto it = keep; it != held_.end(); ++it) letGo(*it);
  held_.erase(keep, held_.end());
}

void ControllerLocks::letGo(const Held& h) {
  // Removed while still locked, so the directory keeps no file per controller ever used;
  // the name check in acquire() keeps this safe. Another user's file in a sticky directory
  // cannot be removed and simply stays.
  unlink(h.file.c_str());
  close(h.fd);
}

void ControllerLocks::release() {
  for (const auto& h : held_) letGo(h);
  held_.clear();
}

}  // namespace qz::desktop
