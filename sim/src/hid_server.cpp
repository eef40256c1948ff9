// Virtual HID devices (wire/virtual_hid.h): feature reports in and out, output reports,
// and input reports queued for a pending read.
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

// ---- virtual HID

void Device::Impl::hidRequest(Connection* c, const uint8_t* buf, size_t n, bool truncated,
                              uint8_t* answer) {
  int32_t status = 0;
  size_t answerLen = 4;
  {
    std::lock_guard<std::mutex> l(mu);
    // Header: op in byte 0, bytes 1 to 3 zero, length in bytes 4 to 7; data follows from offset 8.
    const uint8_t* data = buf + std::min<size_t>(n, 8);
    size_t dn = n > 8 ? n - 8 : 0;
    uint32_t op = n ? buf[0] : 0, len = n >= 8 ? le32(buf + 4) : 0;
    record(Transport::Hid, op, len, 0, c->id, data, dn);
    if (vanishing) return;  // gone: no answer, the connection is being shut down
    if (n < 8 || truncated || buf[1] || buf[2] || buf[3]) {
      status = kStatusMalformed;
      markMalformed();
    } else if (op == kSendFeature) {
      // A send feature must carry exactly the report id and five command bytes; a wrong id or a
      // command that is not accepted gives kStatusFailed.
      if (dn != len)
        status = kStatusMalformed;
      else if (dn != 6 || data[0] != reportId)
        status = kStatusFailed;
      else if (!takeCommand(Packet{data[1], data[2], data[3], data[4], data[5]}).accepted)
        status = kStatusFailed;
      if (vanishing) return;
    } else if (op == kGetFeature) {
      // len counts the report id, so dn == len and len > 0 make data[0] the requested id.
      if (dn != len || len == 0 || len > kMaxFeature) {
        status = kStatusMalformed;
      } else if (readVanishes()) {
        return;
      } else if (data[0] != reportId || readFails()) {
        status = kStatusFailed;
      } else {
        uint8_t* out = answer + 4;
        // The answer is zero-filled to len; a short len truncates the reply, e.g. len 3 gives the
        // id and reply bytes 0 and 1.
        memset(out, 0, len);
        out[0] = reportId;
        if (model.bulkActive() && bulkReplySeen) {
          model.nextBlock(out + 1, len - 1);
        } else {
          bool current;
          Packet p = readReply(&current);
          memcpy(out + 1, p.data(), std::min<size_t>(5, len - 1));
          if (current && model.bulkActive() && p[0] == 0xFA) bulkReplySeen = true;
        }
        answerLen = 4 + len;
      }
    } else if (op == kSendOutput) {
      // Output reports are checked and acknowledged but change nothing in the model.
      if (dn != len || dn == 0)
        status = kStatusMalformed;
      else if (data[0] != reportId)
        status = kStatusFailed;
    } else if (op == kReadInput) {
      // A read-input request has no data; len is the caller's buffer size.
      if (dn != 0 || len == 0) {
        status = kStatusMalformed;
      } else if (c->inputQueue.empty()) {
        // One capacity per connection: the latest pending request's len applies to every report
        // sent to its pending reads.
        ++c->pendingInputReads;
        c->inputCapacity = len;
        return;  // answered when a report is raised
      } else {
        std::vector<uint8_t>& rep = c->inputQueue.front();
        // A report longer than the capacity is cut to it.
        size_t k = std::min<size_t>(rep.size(), len);
        put32(answer, 0);
        memcpy(answer + 4, rep.data(), k);
        c->inputQueue.pop_front();
        sendPacket(c->fd, answer, 4 + k, true);
        return;
      }
    } else {
      status = kStatusUnsupported;
    }
  }
  put32(answer, uint32_t(status));
  sendPacket(c->fd, answer, status ? 4 : answerLen, true);
}

// Prefixes the report id and hands the report to each live connection: a pending read is answered
// at once, otherwise it is queued, dropping the oldest past 256.
void Device::Impl::queueInputLocked(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> report;
  report.reserve(data.size() + 1);
  report.push_back(reportId);
  report.insert(report.end(), data.begin(), data.end());
  constexpr size_t kQueueLimit = 256;
  bool anyone = false;
  for (auto& c : conns) {
    if (c->done) continue;
    anyone = true;
    if (c->pendingInputReads) {
      --c->pendingInputReads;
      size_t k = std::min<size_t>(report.size(), c->inputCapacity);
      std::vector<uint8_t> a(4 + k, 0);
      memcpy(a.data() + 4, report.data(), k);
      sendPacket(c->fd, a.data(), a.size(), false);
    } else {
      if (c->inputQueue.size() >= kQueueLimit) c->inputQueue.pop_front();
      c->inputQueue.push_back(report);
    }
  }
  // With no live connection, the report is kept in inputBacklog (also capped at 256) unless the
  // device is removed.
  if (!anyone && !removed) {
    if (inputBacklog.size() >= kQueueLimit) inputBacklog.pop_front();
    inputBacklog.push_back(std::move(report));
  }
}

// HID: becomes the input report state, 0, 0, 0, 0. Driver: completes the oldest outstanding
// notification of a live connection with tag, status 0 and state as the first payload byte; with
// none, it is stored as latest, replacing any earlier one.
void Device::Impl::raiseLocked(uint8_t state) {
  if (transport == Transport::Hid) {
    queueInputLocked({state, 0, 0, 0, 0});
    return;
  }
  // Serial devices take no touch-state report.
  if (transport != Transport::Driver || removed) return;
  while (!outstanding.empty()) {
    Outstanding o = outstanding.front();
    outstanding.pop_front();
    // Entries of closed connections are dropped on the way.
    if (o.conn->done) continue;
    uint8_t a[13] = {};
    put32(a, o.tag);
    a[8] = state;
    sendPacket(o.conn->fd, a, sizeof a, false);
    return;
  }
  latest = state;
  haveLatest = true;
}

}  // namespace qzsim
