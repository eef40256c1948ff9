// The bare channel of a recorded library call: the virtual HID feature requests a simulated
// device received, sent again byte for byte on a connection of the benchmark's own, each
// waiting for its answer. It is the floor of the call on that channel: the same requests,
// none of the library's own work. QZ_BENCH_BARE_TIMEOUT=1 gives it the library's receive
// time-out (2 s, the bound that keeps a silent controller from hanging the caller), so the
// cost of that bound and of the library's code can be told apart.
#pragma once
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qzsim/simulator.h"

namespace qzbench {

class HidReplay {
 public:
  HidReplay(const std::string& endpoint, const std::vector<qzsim::Request>& requests) {
    for (const auto& r : requests) {
      if (r.transport != qzsim::Transport::Hid || (r.op != qzsim::kSendFeature && r.op != qzsim::kGetFeature))
        continue;
      std::vector<uint8_t> wire(8);
      for (int i = 0; i < 4; ++i) {
        wire[size_t(i)] = uint8_t(r.op >> (8 * i));
        wire[size_t(4 + i)] = uint8_t(r.length >> (8 * i));
      }
      wire.insert(wire.end(), r.bytes.begin(), r.bytes.end());
      messages_.push_back(std::move(wire));
    }
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", endpoint.c_str());
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0 && getenv("QZ_BENCH_BARE_TIMEOUT")) {
      timeval bound{2, 0};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    }
  }
  ~HidReplay() {
    if (fd_ >= 0) close(fd_);
  }
  HidReplay(const HidReplay&) = delete;
  HidReplay& operator=(const HidReplay&) = delete;

  bool connected() const { return fd_ >= 0; }
  size_t requests() const { return messages_.size(); }

  // Sends every request in order; false when one is not answered with status 0.
  bool run() {
    for (const auto& m : messages_) {
      if (::send(fd_, m.data(), m.size(), 0) != ssize_t(m.size())) return false;
      const ssize_t n = recv(fd_, answer_, sizeof answer_, 0);
      if (n < 4 || answer_[0] | answer_[1] | answer_[2] | answer_[3]) return false;
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::vector<std::vector<uint8_t>> messages_;
  uint8_t answer_[8 + 4096];
};

}  // namespace qzbench
