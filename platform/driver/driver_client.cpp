#include "driver/driver_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/clock.h"
#include "wire/le32.h"

namespace qz::driver {
namespace {

constexpr size_t kMaxInput = 64;
std::atomic<uint32_t> g_tag{0};

using wire::getLe32;
using wire::putLe32;

}  // namespace

int connectObject(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t n = strlen(path);
  if (n >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(addr.sun_path, path, n + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // call() waits for its first completion in the receive itself, bounded by this time-out,
  // which saves a poll per request.
  timeval bound{kRequestTimeoutMs / 1000, (kRequestTimeoutMs % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool objectPath(int fd, char* out, size_t cap) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX)
    return false;
  size_t n = strnlen(addr.sun_path, len - offsetof(sockaddr_un, sun_path));
  if (n == 0 || n >= cap) return false;
  memcpy(out, addr.sun_path, n);
  out[n] = '\0';
  return true;
}

uint32_t nextTag() {
  uint32_t t;
  do t = ++g_tag;
  while (t == 0);
  return t;
}

bool sendRequest(int fd, uint32_t tag, uint32_t code, const void* input, size_t inputLen,
                 uint32_t capacity) {
  if (fd < 0 || inputLen > kMaxInput || capacity > kMaxOutput) return false;
  uint8_t packet[kRequestHeader + kMaxInput];
  putLe32(packet, tag);
  putLe32(packet + 4, code);
  putLe32(packet + 8, capacity);
  if (inputLen) memcpy(packet + kRequestHeader, input, inputLen);
  // Never waits for room: a connection whose buffer is full belongs to a daemon that has
  // stopped reading, and waiting would block the caller for ever.
  ssize_t n;
  do n = send(fd, packet, kRequestHeader + inputLen, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return n == ssize_t(kRequestHeader + inputLen);
}

namespace {

constexpr size_t kSmallOutput = 1024;  // outputs up to this size pass through the stack

// Reads the next completion; a receive that times out (the socket's time-out) or would block
// gives kTimedOut.
Wait readCompletion(int fd, Completion* c, uint8_t* out, size_t cap) {
  uint8_t head[kCompletionHeader];
  ssize_t n;
  bool truncated;
  if (cap <= kSmallOutput) {
    // One buffer and recv(): cheaper for the kernel than recvmsg() with a vector. One byte
    // more than the capacity shows a completion that is too long.
    uint8_t packet[sizeof head + kSmallOutput + 1];
    do n = recv(fd, packet, sizeof head + cap + 1, 0);
    while (n < 0 && errno == EINTR);
    truncated = n > ssize_t(sizeof head + cap);
    if (n >= ssize_t(sizeof head)) {
      memcpy(head, packet, sizeof head);
      if (!truncated && n > ssize_t(sizeof head)) memcpy(out, packet + sizeof head, size_t(n) - sizeof head);
    }
  } else {
    iovec iov[2] = {{head, sizeof head}, {out, cap}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    do n = recvmsg(fd, &msg, 0);
    while (n < 0 && errno == EINTR);
    truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Wait::kTimedOut;
  if (n < ssize_t(sizeof head)) return Wait::kBroken;  // closed, or not a completion
  c->tag = getLe32(head);
  c->status = int32_t(getLe32(head + 4));
  c->returned = size_t(n) - sizeof head;
  if (truncated) {  // more output than the request's capacity
    c->status = -1;
    c->returned = 0;
  }
  return Wait::kCompleted;
}

}  // namespace

Wait receiveCompletion(int fd, int timeoutMs, Completion* c, uint8_t* out, size_t cap) {
  pollfd pfd{fd, POLLIN, 0};
  int r;
  do r = poll(&pfd, 1, timeoutMs);
  while (r < 0 && errno == EINTR);
  if (r == 0) return Wait::kTimedOut;
  if (r < 0) return Wait::kBroken;
  const Wait w = readCompletion(fd, c, out, cap);
  return w == Wait::kTimedOut ? Wait::kBroken : w;  // readable, yet nothing came
}

bool call(int fd, uint32_t code, const void* input, size_t inputLen, void* out, size_t cap,
          size_t* returned) {
  const uint32_t tag = nextTag();
  if (!sendRequest(fd, tag, code, input, inputLen, uint32_t(cap))) return false;
  const int64_t deadline = monotonicMs() + kRequestTimeoutMs;
  for (bool first = true;; first = false) {
    int left = first ? kRequestTimeoutMs : int(deadline - monotonicMs());
    if (left < 0) return false;
    Completion c{};
    // The first wait is the receive itself, bounded by the connection's receive time-out
    // (the whole request time-out); after a late completion of another tag the rest of the
    // time is waited for with poll.
    Wait w = first ? readCompletion(fd, &c, static_cast<uint8_t*>(out), cap)
                   : receiveCompletion(fd, left, &c, static_cast<uint8_t*>(out), cap);
    if (w != Wait::kCompleted) return false;
    if (c.tag != tag) continue;  // a late completion of an earlier request
    if (returned) *returned = c.returned;
    return c.status == 0;
  }
}

}  // namespace qz::driver
