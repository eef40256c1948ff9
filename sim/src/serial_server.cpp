// Serial lines on pseudo-terminals: six-byte frames with a checksum, answered as the
// controller does; stray bytes are recorded as discarded.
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

// ---- serial lines

void Device::Impl::serialLoop() {
  // acc holds up to 64 bytes of serial input that is not yet framed, and accN counts them. Bytes
  // are consumed from the front with memmove, so a frame always starts at acc[0].
  uint8_t acc[64];
  size_t accN = 0;
  constexpr int kPartialMs = 50;  // a partial frame older than this is dropped
  std::vector<uint8_t> wire;
  wire.reserve(64);
  for (;;) {
    pollfd p[2] = {{ptyMaster, POLLIN, 0}, {stopFd, POLLIN, 0}};
    // While bytes are held, poll waits at most kPartialMs so that an unfinished frame can be
    // dropped. With nothing held, it blocks until input arrives or the stop eventfd is signalled.
    int r = poll(p, 2, accN ? kPartialMs : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[1].revents) return;
    // The wait timed out with a partial frame. All held bytes go into one discarded record with
    // length accN, and the buffer is emptied.
    if (r == 0) {
      std::lock_guard<std::mutex> l(mu);
      record(Transport::Serial, kSerialDiscarded, uint32_t(accN), 0, 1, acc, accN);
      accN = 0;
      continue;
    }
    if (p[0].revents & (POLLHUP | POLLERR) && !(p[0].revents & POLLIN)) {
      // No reader on the other side; wait for one without spinning.
      if (!Simulator::Impl::pause(*this, 20)) return;
      continue;
    }
    ssize_t got = read(ptyMaster, acc + accN, sizeof acc - accN);
    if (got <= 0) continue;
    accN += size_t(got);
    while (accN >= 6) {
      // A frame is valid when byte 5 equals checksum() of bytes 0..4. On a mismatch the window
      // slides forward one byte, so a frame that starts later in the stream is still found.
      if (checksum(acc) != acc[5]) {
        // Out of step: drop one byte and look for a frame again.
        {
          std::lock_guard<std::mutex> l(mu);
          record(Transport::Serial, kSerialDiscarded, 1, 0, 1, acc, 1);
        }
        memmove(acc, acc + 1, --accN);
        continue;
      }
      Packet cmd{acc[0], acc[1], acc[2], acc[3], acc[4]};
      Outcome oc;
      {
        std::lock_guard<std::mutex> l(mu);
        record(Transport::Serial, kSerialFrame, 6, 0, 1, acc, 6);
        oc = takeCommand(cmd);
      }
      // Other bytes may already hold the next frame. The while loop handles them before polling
      // again.
      memmove(acc, acc + 6, accN - 6);
      accN -= 6;
      FaultKind k = oc.faulted ? oc.fault.kind : FaultKind::NoAnswer;
      bool f = oc.faulted;
      if (f && k == FaultKind::Vanish) {
        // Gone at the frame, or part way through the reply frame.
        if (oc.answered && oc.fault.value > 0) {
          uint8_t frame[6];
          memcpy(frame, oc.reply.data(), 5);
          frame[5] = checksum(frame);
          // A vanish with value > 0 writes only the first min(value, 5) reply bytes, so the
          // checksum byte is never sent. For example, a value of 3 writes three bytes and then the
          // device goes away.
          writeAll(ptyMaster, frame, size_t(std::min(oc.fault.value, 5)));
        }
        std::lock_guard<std::mutex> l(mu);
        vanishLocked();
        return;
      }
      // A refused or failed send (not accepted), or a command with no reply, puts nothing on the
      // line.
      if (!oc.accepted || !oc.answered) continue;
      if (f && k == FaultKind::Delay && !Simulator::Impl::pause(*this, oc.fault.value)) return;
      wire.clear();
      if (f && k == FaultKind::Garbage)
        for (int i = 0; i < oc.fault.value; ++i) wire.push_back(uint8_t(0x5A + 37 * i));
      if (f && k == FaultKind::Stale) {
        Packet s;
        {
          std::lock_guard<std::mutex> l(mu);
          s = stalePacket;
          // On serial, stale packets are written here directly, so the register's stale count is
          // cleared. Each of the value stale packets goes out as a full checksummed frame before
          // the reply.
          staleReads = 0;
        }
        for (int i = 0; i < oc.fault.value; ++i) {
          wire.insert(wire.end(), s.begin(), s.end());
          wire.push_back(checksum(s.data()));
        }
      }
      uint8_t frame[6];
      memcpy(frame, oc.reply.data(), 5);
      frame[5] = checksum(frame);
      if (f && k == FaultKind::BadChecksum) frame[5] ^= 0xFF;
      // SplitReply cuts the frame at 6*i/parts, with a pause of value2 ms between pieces. For
      // parts=4 the cuts are 0,1,3,4,6, giving pieces of 1,2,1,2 bytes. If pause returns false,
      // serving stopped and the loop ends.
      int parts = f && k == FaultKind::SplitReply ? std::clamp(oc.fault.value, 1, 6) : 1;
      // Any garbage or stale prefix goes out first. For other faults the prefix is empty.
      writeAll(ptyMaster, wire.data(), wire.size());
      for (int i = 0; i < parts; ++i) {
        size_t from = size_t(6 * i / parts), to = size_t(6 * (i + 1) / parts);
        if (i && !Simulator::Impl::pause(*this, oc.fault.value2)) return;
        writeAll(ptyMaster, frame + from, to - from);
      }
    }
  }
}

}  // namespace qzsim
