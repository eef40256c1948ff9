// What the simulator's servers share: the little-endian fields, sending one packet, the
// serial frame checksum, and the endpoint file handling.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "wire/le32.h"

namespace qzsim::server {

inline uint32_t le32(const uint8_t* p) { return qz::wire::getLe32(p); }
inline void put32(uint8_t* p, uint32_t v) { qz::wire::putLe32(p, v); }

inline void sendPacket(int fd, const uint8_t* data, size_t n, bool wait) {
  ssize_t r;
  do r = send(fd, data, n, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
  while (r < 0 && errno == EINTR);
}

inline uint8_t checksum(const uint8_t* f) {
  unsigned sum = 0;
  for (int i = 0; i < 5; ++i) sum += f[i];
  return uint8_t(~sum);
}

inline std::string err(const std::string& what, const std::string& path) {
  return "qzsim: " + what + " " + path + ": " + strerror(errno);
}

// Takes the place of whatever an earlier run left at path: only a socket or a link.
inline void clearStale(const std::string& path, bool link) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if ((link && S_ISLNK(st.st_mode)) || (!link && S_ISSOCK(st.st_mode))) {
    unlink(path.c_str());
    return;
  }
  errno = EEXIST;
  throw std::runtime_error(err("cannot replace", path));
}

inline void writeAll(int fd, const uint8_t* data, size_t n) {
  while (n) {
    ssize_t r = write(fd, data, n);
    if (r > 0) {
      data += r;
      n -= size_t(r);
    } else if (r < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}


}  // namespace qzsim::server
