/*
 * Gathers touch input reports from two kinds of source: hidraw nodes of the kTarvanelVendor vendor
 * that have a touch collection, and virtual devices reached over Unix seqpacket sockets in a
 * directory named by the environment. refresh opens sources not yet held, keyed by path, and
 * returns the new descriptors for the caller to watch. readable is then called with a descriptor
 * that has become readable and passes each report to the callback. A source that fails or ends is
 * closed and dropped, and readable returns false for it. A virtual source answers one request at a
 * time, so a new read request follows each answer.
 */
#include "core/raw_input.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/env.h"
#include "wire/le32.h"
#include "wire/virtual_hid.h"

namespace qz::toolkit {
namespace {

// The largest report asked of a virtual device or read from a hidraw node; the read buffer has 4
// more bytes for what goes in front of a report.
constexpr size_t kMaxInputReport = 1024;

}  // namespace

RawInputReader::~RawInputReader() { closeAll(); }

void RawInputReader::closeAll() {
  for (Source& s : sources_)
    if (s.fd >= 0) close(s.fd);
  sources_.clear();
}

bool RawInputReader::hasSource(const std::string& key) const {
  return std::any_of(sources_.begin(), sources_.end(), [&](const Source& s) { return s.key == key; });
}

std::vector<int> RawInputReader::refresh() { return refresh("/sys/class/hidraw", "/dev"); }

std::vector<int> RawInputReader::refresh(const std::string& sysfsRoot, const std::string& devRoot) {
  std::vector<int> added;
  // With noRealHid set, hidraw is skipped while virtual devices are still scanned.
  if (!env::noRealHid()) {
    if (DIR* dp = opendir(sysfsRoot.c_str())) {
      while (dirent* e = readdir(dp)) {
        if (strncmp(e->d_name, "hidraw", 6) != 0) continue;
        std::string node = devRoot + "/" + e->d_name;
        // Sources already held are skipped, so repeated refreshes return only new descriptors.
        if (hasSource(node)) continue;
        qz::hid::HidrawNode info;
        if (!qz::hid::readHidrawNode(sysfsRoot + "/" + e->d_name, &info) || info.vendor != kTarvanelVendor ||
            !info.touch.present)
          continue;
        // Non-blocking, so the read loop in readable ends on EAGAIN instead of blocking.
        int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;  // no permission: the udev rule grants it
        sources_.push_back({node, fd, false, info.touch});
        added.push_back(fd);
      }
      closedir(dp);
    }
  }
  if (const char* dir = env::virtualHidDir()) {
    if (DIR* dp = opendir(dir)) {
      std::vector<std::string> names;
      while (dirent* e = readdir(dp)) {
        if (!vhid::validName(e->d_name)) continue;
        unsigned vendor = 0;
        // The vendor is read as up to four hex digits from the ninth character of the name.
        if (sscanf(e->d_name + 8, "%4x", &vendor) != 1 || vendor != kTarvanelVendor) continue;
        names.emplace_back(e->d_name);
      }
      closedir(dp);
      // Sorted, so virtual sources connect in a fixed order of names.
      std::sort(names.begin(), names.end());
      for (const std::string& n : names) {
        std::string path = std::string(dir) + "/" + n;
        if (hasSource(path)) continue;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path and its terminating zero must fit in sun_path; a longer path is skipped, not
        // truncated.
        if (path.size() >= sizeof addr.sun_path) continue;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        // A connected socket is kept only once its first read request has gone out.
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !askVirtual(fd)) {
          close(fd);
          continue;
        }
        TouchCollection tc;
        tc.present = true;
        sources_.push_back({path, fd, true, tc});
        added.push_back(fd);
      }
    }
  }
  return added;
}

bool RawInputReader::askVirtual(int fd) {
  // The command byte and three zero bytes, then the largest accepted length as little-endian 32
  // bits.
  uint8_t request[vhid::kRequestHeader] = {vhid::kReadInput, 0, 0, 0};
  wire::putLe32(request + 4, uint32_t(kMaxInputReport));
  ssize_t n;
  // Retried on EINTR; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. The request counts
  // only when it went out whole.
  do n = send(fd, request, sizeof request, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == ssize_t(sizeof request);
}

void RawInputReader::drop(size_t index) {
  // Later indexes shift down, so every caller returns right after a drop.
  close(sources_[index].fd);
  sources_.erase(sources_.begin() + ptrdiff_t(index));
}

bool RawInputReader::readable(int fd, const ReportFn& fn) {
  size_t index = 0;
  while (index < sources_.size() && sources_[index].fd != fd) ++index;
  // An unknown descriptor is not read and gives false.
  if (index == sources_.size()) return false;
  uint8_t buf[kMaxInputReport + 4];
  if (sources_[index].isVirtual) {
    ssize_t n;
    do n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    // Nothing waiting is not a failure.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // An answer shorter than the header, including the end of the stream (0 bytes), drops the
    // source.
    if (n < ssize_t(vhid::kAnswerHeader)) {
      drop(index);
      return false;
    }
    const int32_t status = int32_t(wire::getLe32(buf));
    // A device that answers with an error is not asked again, so it cannot make us spin.
    if (status != 0 || !askVirtual(fd)) {
      drop(index);
      return false;
    }
    // An answer of just the header with status 0 passes on no report, yet the next request has
    // already been sent.
    if (n > ssize_t(vhid::kAnswerHeader)) fn(buf + vhid::kAnswerHeader, size_t(n) - vhid::kAnswerHeader);
    return true;
  }
  // A copy, because fn may add or drop sources and invalidate references into sources_.
  const TouchCollection tc = sources_[index].collection;  // fn may change the list
  // Reads until EAGAIN, so one readiness drains every waiting report.
  for (;;) {
    // hidraw leaves out the id of unnumbered reports: put a 0 back in front.
    uint8_t* into = tc.numbered ? buf : buf + 1;
    buf[0] = 0;
    ssize_t n = read(fd, into, kMaxInputReport);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      drop(index);
      return false;
    }
    size_t len = size_t(n) + (tc.numbered ? 0 : 1);
    // A numbered report whose id is not among the collection's ids is skipped, and reading goes
    // on.
    if (tc.numbered &&
        std::find(tc.reportIds.begin(), tc.reportIds.end(), buf[0]) == tc.reportIds.end())
      continue;  // another collection's report
    fn(buf, len);
  }
}

}  // namespace qz::toolkit
