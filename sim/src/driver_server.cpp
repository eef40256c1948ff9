// Vendor-driver device objects (wire/device_object.h): version queries, commands and reads
// of both generations, and pending touch-state notifications.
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

// ---- vendor-driver device objects

void Device::Impl::driverRequest(Connection* c, const uint8_t* buf, size_t n, bool truncated,
                                 uint8_t* answer) {
  // The tag is the first four bytes, little-endian, and is echoed in the completion so the client
  // can match it to its send; a request shorter than four bytes gets tag 0.
  uint32_t tag = n >= 4 ? le32(buf) : 0;
  int32_t status = 0;
  size_t out = 0;
  int lateMs = 0;
  uint8_t* o = answer + 8;
  {
    std::lock_guard<std::mutex> l(mu);
    // Request layout: tag, control code, output capacity, then the input bytes from offset 12 on.
    uint32_t code = n >= 8 ? le32(buf + 4) : 0, cap = n >= 12 ? le32(buf + 8) : 0;
    const uint8_t* in = buf + std::min<size_t>(n, 12);
    size_t inN = n > 12 ? n - 12 : 0;
    // Recorded before any check, so malformed and refused requests also show in requests().
    record(Transport::Driver, code, cap, tag, c->id, in, inN);
    if (vanishing) return;  // gone: no completion, the connection is being shut down
    const Controller& d = model.desc();
    // Fewer than 12 bytes, or a packet cut short on receipt, cannot carry a code and capacity.
    if (n < 12 || truncated) {
      status = kStatusMalformed;
      markMalformed();
    } else if (code == kVersionMajor || code == kVersionMinor || code == kVersionThird) {
      if (cap < 4) {
        status = kStatusTooSmall;
      } else {
        // Picks the driverVersion entry: major 0, minor 1, third 2.
        int i = code == kVersionMajor ? 0 : code == kVersionMinor ? 1 : 2;
        put32(o, uint32_t(d.driverVersion[size_t(i)]));
        out = 4;
      }
    } else if (code == kSendOld || code == kSendNew) {
      if (inN != 5) {
        status = kStatusMalformed;
      } else {
        Outcome oc = takeCommand(Packet{in[0], in[1], in[2], in[3], in[4]});
        // takeCommand can start the device vanishing; the send then gets no completion at all.
        if (vanishing) return;
        if (!oc.accepted) {
          status = kStatusFailed;
        } else {
          // The 2K family hands the reply back with the send.
          if (d.family == Family::TwoK && cap >= 5) {
            Packet p = peekReply();
            memcpy(o, p.data(), 5);
            out = 5;
          }
          // Only the delay is noted here; the wait happens after the lock is released.
          if (oc.faulted && oc.fault.kind == FaultKind::LateCompletion) lateMs = oc.fault.value;
        }
      }
    } else if (code == kReadOld || code == kReadNew) {
      if (readVanishes()) {
        return;
      } else if (readFails()) {
        status = kStatusFailed;
      } else if (model.bulkActive() && bulkReplySeen) {
        size_t b = model.blockBytes();
        // The whole block must fit both the client's capacity and kMaxDriverOutput, or nothing is
        // returned.
        if (cap < b || b > kMaxDriverOutput) {
          status = kStatusTooSmall;
        } else {
          model.nextBlock(o, b);
          out = b;
        }
      } else if (cap < 5) {
        status = kStatusTooSmall;
      } else {
        bool current;
        Packet p = readReply(&current);
        memcpy(o, p.data(), 5);
        out = 5;
        // Only a current FA reply switches later reads to bulk blocks; a stale or delayed earlier
        // report does not.
        if (current && model.bulkActive() && p[0] == 0xFA) bulkReplySeen = true;
      }
    } else if (code == kNotifyOld || code == kNotifyNew) {
      if (cap < 5) {
        status = kStatusTooSmall;
      } else if (haveLatest) {
        haveLatest = false;
        memset(o, 0, 5);
        o[0] = latest;
        out = 5;
      } else {
        // raiseLocked later completes this entry with its tag.
        outstanding.push_back({c, tag});
        return;  // completes when a report is raised
      }
    } else {
      status = kStatusUnsupported;
    }
  }
  // Waiting outside the lock lets other requests be served meanwhile; when pause returns false the
  // completion is dropped.
  if (lateMs > 0 && !Simulator::Impl::pause(*this, lateMs)) return;
  put32(answer, tag);
  put32(answer + 4, uint32_t(status));
  // Payload bytes go out only with status 0.
  sendPacket(c->fd, answer, 8 + (status ? 0 : out), true);
}

}  // namespace qzsim
