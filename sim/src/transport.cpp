// The endpoints of the devices: the sockets of virtual HID devices and device objects and
// the pseudo-terminals of serial lines, the thread that accepts per socket device and the
// one that serves each connection. The requests themselves are served per transport in
// hid_server.cpp, driver_server.cpp and serial_server.cpp. Buffers are made once per
// connection, so serving a request allocates nothing apart from its record.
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

#include "device_impl.h"
#include "server_util.h"
#include "sim_impl.h"

namespace qzsim {

using namespace server;

void Simulator::Impl::openEndpoint(Device::Impl& d) {
  if (d.transport == Transport::Serial) {
    // The master end is what serialLoop reads and writes. The slave's path becomes the device
    // endpoint.
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
      if (m >= 0) close(m);
      throw std::runtime_error(err("cannot make a pseudo-terminal", ""));
    }
    // The simulator keeps the slave open for as long as the device exists.
    int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    if (s < 0 || tcgetattr(s, &t) != 0) {
      if (s >= 0) close(s);
      close(m);
      throw std::runtime_error(err("cannot open", name));
    }
    // Raw mode leaves every byte of a frame unchanged in both directions.
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
    // A non-blocking master lets writeAll wait on POLLOUT instead of blocking the serial thread.
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    d.ptyMaster = m;
    d.ptySlave = s;
    d.endpoint = name;
    if (!d.link.empty()) {
      // Only an existing symlink is replaced. Any other file at that path makes clearStale throw.
      clearStale(d.link, true);
      if (symlink(name, d.link.c_str()) != 0) {
        close(m);
        close(s);
        throw std::runtime_error(err("cannot link", d.link));
      }
    }
    return;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The name must be non-empty and contain no slash. The full path plus its terminator must fit
  // sun_path.
  if (d.name.empty() || d.name.find('/') != std::string::npos ||
      d.endpoint.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    throw std::runtime_error(err("unusable socket name", d.endpoint));
  }
  memcpy(addr.sun_path, d.endpoint.c_str(), d.endpoint.size() + 1);
  clearStale(d.endpoint, false);
  // SOCK_SEQPACKET keeps message boundaries, so each recvmsg returns exactly one request.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(err("cannot make a socket for", d.endpoint));
  // If bind, chmod or listen fails, the socket and any file bind created are removed before
  // throwing.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(d.endpoint.c_str(), 0600) != 0 || listen(fd, 64) != 0) {
    close(fd);
    unlink(d.endpoint.c_str());
    throw std::runtime_error(err("cannot serve", d.endpoint));
  }
  d.listenFd = fd;
}

// Waits up to ms and wakes early when serving stops. It returns whether the device is still
// serving, so callers return on false.
bool Simulator::Impl::pause(Device::Impl& d, int ms) {
  std::unique_lock<std::mutex> l(d.mu);
  d.stopCv.wait_for(l, std::chrono::milliseconds(ms), [&] { return !d.serving; });
  return d.serving;
}

// ---- serving

void Device::Impl::startServing() {
  // Does nothing while already serving or after removal. Each start makes a new stop eventfd,
  // which stopServing closes.
  std::lock_guard<std::mutex> l(mu);
  if (serving || removed) return;
  serving = true;
  stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (transport == Transport::Serial)
    server = std::thread([this] { serialLoop(); });
  else
    server = std::thread([this] { acceptLoop(); });
}

// Under the lock it clears serving, wakes any pause, signals the eventfd and shuts down the
// sockets so every thread returns. The joins happen outside the lock, because those threads take
// mu themselves.
void Device::Impl::stopServing() {
  std::vector<std::unique_ptr<Connection>> gone;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!serving) return;
    serving = false;
    stopCv.notify_all();
    uint64_t one = 1;
    if (write(stopFd, &one, sizeof one) < 0) { /* the thread also sees serving */ }
    for (auto& c : conns) shutdown(c->fd, SHUT_RDWR);
  }
  if (server.joinable()) server.join();
  {
    std::lock_guard<std::mutex> l(mu);
    gone.swap(conns);
  }
  for (auto& c : gone) {
    if (c->thread.joinable()) c->thread.join();
    close(c->fd);
  }
  std::lock_guard<std::mutex> l(mu);
  outstanding.clear();
  close(stopFd);
  stopFd = -1;
}

// Stops serving before the removed check. Deleting the socket file or link makes the device
// disappear from its directory.
void Device::Impl::removeNow() {
  stopServing();
  std::lock_guard<std::mutex> l(mu);
  if (removed) return;
  removed = true;
  if (listenFd >= 0) {
    unlink(endpoint.c_str());
    close(listenFd);
    listenFd = -1;
  }
  if (ptyMaster >= 0) {
    close(ptyMaster);
    close(ptySlave);
    ptyMaster = ptySlave = -1;
    if (!link.empty()) unlink(link.c_str());
  }
  haveLatest = false;
  inputBacklog.clear();
}

// Finished connection threads are joined outside the lock, since the thread took mu as its last
// step.
void Device::Impl::reap() {
  std::vector<std::unique_ptr<Connection>> ended;
  {
    std::lock_guard<std::mutex> l(mu);
    // Connections still live stay at the front, and the finished ones are moved out.
    auto keep = std::partition(conns.begin(), conns.end(), [](const auto& c) { return !c->done; });
    for (auto it = keep; it != conns.end(); ++it) ended.push_back(std::move(*it));
    conns.erase(keep, conns.end());
  }
  for (auto& c : ended) {
    if (c->thread.joinable()) c->thread.join();
    close(c->fd);
  }
}

// Every wake first reaps connections that ended, so finished threads do not pile up.
void Device::Impl::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[1].revents) return;
    reap();
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Connection* c;
    {
      std::lock_guard<std::mutex> l(mu);
      // Stopping raced with this accept. The new socket is closed and not served.
      if (!serving) {
        close(fd);
        return;
      }
      conns.push_back(std::make_unique<Connection>());
      c = conns.back().get();
      c->fd = fd;
      c->id = nextConn++;
      // Input queued while no connection existed goes to the first connection accepted.
      c->inputQueue.swap(inputBacklog);
    }
    c->thread = std::thread([this, c] { serveConnection(c); });
  }
}

void Device::Impl::serveConnection(Connection* c) {
  const bool hid = transport == Transport::Hid;
  // The buffers are sized once from the transport's largest messages. A longer message is cut, and
  // MSG_TRUNC marks it truncated.
  std::vector<uint8_t> in(hid ? 8 + kMaxFeature + 1 : 12 + 256);
  std::vector<uint8_t> answer(hid ? 4 + kMaxFeature : 8 + kMaxDriverOutput);
  for (;;) {
    iovec iov{in.data(), in.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Returns 0 when the peer closes or after shutdown, which ends this connection.
    ssize_t n = recvmsg(c->fd, &msg, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bool truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    if (hid)
      hidRequest(c, in.data(), size_t(n), truncated, answer.data());
    else
      driverRequest(c, in.data(), size_t(n), truncated, answer.data());
  }
  // done lets reap join this thread. The connection's outstanding notifications and pending input
  // reads are dropped under the same lock.
  std::lock_guard<std::mutex> l(mu);
  c->done = true;
  c->pendingInputReads = 0;
  // Closing a connection cancels what it has outstanding.
  outstanding.erase(std::remove_if(outstanding.begin(), outstanding.end(),
                                   [c](const Outstanding& o) { return o.conn == c; }),
                    outstanding.end());
}

}  // namespace qzsim
