// The controller: what each five-byte command means to a KRX master (and the slaves behind
// it) and what it answers.
#include "qzsim/model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qzsim {
namespace {

// Opcode placed in byte 0 of every refusal; command() keeps bytes 1..4 of the refused command
// behind it.
constexpr uint8_t kRefusal = 0xAA;

// handle() starts every reply from this, so a taken command that sets no reply of its own is
// answered with an exact copy of itself.
Packet echo(const Packet& cmd) { return cmd; }

Packet make(uint8_t op, uint8_t r1, uint8_t r2, uint8_t r3, uint8_t r4) {
  return Packet{op, r1, r2, r3, r4};
}

// Integer hash that spreads every input bit over the result. computeFrame feeds it seed, frame
// serial and cell index, so the same inputs always give the same noise.
uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

}  // namespace

// Bits 0x00..0xCF are set and 0xD0..0xFF clear: for example 0xCF is refused and 0xD0 is not.
// Scenario refuse and accept lines flip single bits afterwards.
std::bitset<256> defaultRefused() {
  std::bitset<256> b;
  for (int op = 0; op < 0xD0; ++op) b.set(size_t(op));
  return b;
}

// Only family, product id and the master's model number and letter are set here; every other field
// keeps its Controller default.
Controller Controller::twoK() {
  Controller c;
  c.family = Family::TwoK;
  c.productId = 0x2150;
  c.chips[0].modelNumber = 2150;
  c.chips[0].modelLetter = 0;
  return c;
}

// An explicit 0 or 1 is used as it is. Any other value (the scenario allows -1) falls back on the
// product id: 0x7413 and 0x7416 use 1 and every other product uses 0.
int Controller::effectiveReportId() const {
  if (reportId == 0 || reportId == 1) return reportId;
  return productId == 0x7413 || productId == 0x7416 ? 1 : 0;
}

// A configured socket name is returned unchanged. Otherwise both ids are written as four lowercase
// hex digits and tail is appended, so vendor 0x1234 with product 0x7480 gives
// "hid#vid_1234&pid_7480#" plus tail.
std::string Controller::hidSocketName() const {
  if (!socketName.empty()) return socketName;
  char buf[32];
  snprintf(buf, sizeof buf, "hid#vid_%04x&pid_%04x#", vendorId, productId);
  return buf + tail;
}

// Guarantees at least one chip, so chips[0] (the master) can be indexed everywhere. The initial
// lists are copied twice: into the stored lists, which reset() restores and EA overwrites, and
// into the defaults, which EC reloads.
ControllerModel::ControllerModel(Controller desc) : desc_(std::move(desc)) {
  if (desc_.chips.empty()) desc_.chips.resize(1);
  storedApplication_ = defaultApplication_ = desc_.parameters.application;
  storedBoot_ = defaultBoot_ = desc_.parameters.boot;
}

// A configured block size of 0 means 8 bytes.
size_t ControllerModel::blockBytes() const { return desc_.blockSize ? desc_.blockSize : 8; }

// While this vector is non-empty, nextBlock streams it instead of the frame.
void ControllerModel::setBulkValues(std::vector<uint16_t> values) {
  bulkValues_ = std::move(values);
}

// Returns false only while replies are off and nothing is to be sent; otherwise it fills *reply. A
// refused opcode, or a handle() that returns false, yields the refusal packet. last_ is updated
// only after handle() runs, so handle() sees the previous packet in last_. EA, FE, E8 and FF rely
// on this to recognise a repeated or paired packet.
bool ControllerModel::command(const Packet& cmd, Packet* reply) {
  // Any command ends a running bulk transfer; FA starts a new one below.
  state_.bulkActive = false;
  // Read before handle() runs. The D0 that switches replies off is therefore still answered, and
  // the handler for D1 still sees repliesOff set when it builds its count and sum.
  const bool quiet = state_.repliesOff;
  Packet r;
  // A refused opcode never reaches handle(), so it changes no state.
  bool taken = !desc_.refused.test(cmd[0]) && handle(cmd, &r);
  if (!taken) r = make(kRefusal, cmd[1], cmd[2], cmd[3], cmd[4]);
  last_ = cmd;
  if (quiet) {
    // While quiet, every packet except a taken D1 is counted and its five bytes are added into an
    // 8-bit sum, refused packets included, and none is answered. Example: 01 02 03 04 05 then FF
    // 00 00 00 02 give count 2 and sum (15 + 257) mod 256 = 16.
    if (cmd[0] != 0xD1 || !taken) {
      ++state_.quietCommands;
      for (uint8_t b : cmd) state_.quietSum = uint8_t(state_.quietSum + b);
      return false;
    }
    // A taken D1 ends the quiet period; its reply, built while repliesOff was still set, carries
    // the count and the sum.
    state_.repliesOff = false;
  } else if (cmd[0] == 0xD0 && taken) {
    // D0 itself is answered; the commands after it are not.
    state_.repliesOff = true;
    // The count and sum restart at each D0 taken while replies are on.
    state_.quietCommands = 0;
    state_.quietSum = 0;
  }
  *reply = r;
  return true;
}

// The chip an addressed query (EE/ED/EB with F0+n in byte 1) or the slave selection names;
// nullptr for the master itself.
const Chip* ControllerModel::addressedChip(uint8_t arg) const {
  // chips holds the master at index 0 and the slaves from index 1.
  size_t slaves = desc_.chips.size() - 1;
  // An explicit F0+n address only wins when addressed queries are enabled and slave n exists. With
  // two slaves, F1 names chips[2], while F2 falls through to the F4 selection.
  if (desc_.addressedQueries && arg >= 0xF0 && size_t(arg - 0xF0) < slaves)
    return &desc_.chips[size_t(arg - 0xF0) + 1];
  // selectedSlave is -1 when no slave is selected.
  if (state_.selectedSlave >= 0) return &desc_.chips[size_t(state_.selectedSlave) + 1];
  return nullptr;
}

// The parameter list a read or write addresses and the offset in it; nullptr when none.
std::vector<uint8_t>* ControllerModel::listFor(uint8_t selector, uint8_t index, size_t* offset) {
  // The pointer returned points into desc_, so writes through it change the working lists
  // directly.
  Parameters& p = desc_.parameters;
  std::vector<uint8_t>* list = nullptr;
  size_t at = index;
  // With a slave selected, only selectors 0 and 0x80 reach that slave's single list, with the
  // index used unchanged; any other selector finds nothing.
  if (state_.selectedSlave >= 0) {
    if (selector == 0 || selector == 0x80) list = &desc_.chips[size_t(state_.selectedSlave) + 1].parameters;
  } else if (selector == 0 || (selector != 0x80 && selector != 0x90 && selector != 0xA0)) {
    // Flat numbering: application from 0x00, boot from 0x40, debug from 0x80. Selectors the
    // controller does not know are ignored.
    if (index < 0x40) {
      list = &p.application;
    } else if (index < 0x80) {
      // Example: index 0x45 addresses boot[5], and index 0x83 addresses debug[3].
      list = &p.boot;
      at = index - 0x40u;
    } else {
      list = &p.debug;
      at = index - 0x80u;
    }
  } else if (p.sectioned) {
    // Separate selectors exist only in the sectioned layout; each takes its index directly.
    // Without sectioning these selectors find no list.
    if (selector == 0x80) list = &p.application;
    if (selector == 0x90) list = &p.boot;
    if (selector == 0xA0) list = &p.debug;
  }
  // An index past the list's end yields nullptr, so the read or write is refused; *offset is then
  // left unset.
  if (!list || at >= list->size()) return nullptr;
  *offset = at;
  return list;
}

// Returning false makes command() send the refusal.
bool ControllerModel::readParameter(const Packet& cmd, Packet* reply) {
  uint8_t selector = cmd[1], index = cmd[2];
  const Status& st = desc_.status;
  // Selector 0 with an index from F0 up reads the master's status registers and never a list.
  if (selector == 0 && index >= 0xF0) {
    // Status and feature registers belong to the master, whatever slave is selected.
    uint8_t flag = uint8_t((st.flag & ~1u) | (state_.scanning ? 1u : 0u));
    const Parameters& p = desc_.parameters;
    switch (index) {
      case 0xF0: *reply = make(0xE0, 0, 0, st.stat, flag); return true;
      case 0xF1: *reply = make(0xE0, 0, 0, st.diag, st.stat2); return true;
      case 0xF2: *reply = make(0xE0, 0, 0, 0, st.liveTest); return true;
      case 0xF4:
        *reply = make(0xE0, st.features[0], st.features[1], st.features[2], st.features[3]);
        return true;
      case 0xF7:
        // A selection count of 0 makes register F7 answer as unknown.
        if (!st.selectionCount) return false;
        *reply = make(0xE0, 0, 0, 0, st.selectionCount);
        return true;
      case 0xFB: {
        if (!p.sectioned) return false;
        // Register FB exists only in the sectioned layout and reports the lengths of the four
        // lists, each cut to 8 bits. The slave length is taken from the first slave, or is 0 when
        // there are no slaves.
        uint8_t slaveLength = desc_.chips.size() > 1 ? uint8_t(desc_.chips[1].parameters.size()) : 0;
        *reply = make(0xE0, uint8_t(p.debug.size()), slaveLength, uint8_t(p.boot.size()),
                      uint8_t(p.application.size()));
        return true;
      }
      default: return false;
    }
  }
  size_t at;
  std::vector<uint8_t>* list = listFor(selector, index, &at);
  if (!list) return false;
  uint8_t value = (*list)[at];
  // With paired reads the next entry comes back as well, and byte 1 = 1 marks the pair. This does
  // not happen at the list's end or for index FF. Example: application {0x0A, 0x14}, read at index
  // 0, gives E0 01 00 14 0A.
  if (desc_.parameters.pairedReads && at + 1 < list->size() && index != 0xFF)
    *reply = make(0xE0, 1, 0, (*list)[at + 1], value);
  else
    *reply = make(0xE0, 0, 0, 0, value);
  return true;
}

// The value comes from byte 4. There is no reply of its own, so the echo that handle() set up
// answers a taken write.
bool ControllerModel::writeParameter(const Packet& cmd) {
  // When required, an F7 with a non-zero byte 4 must have opened a change first; reset() closes it
  // again.
  if (desc_.parameters.requireOpen && !state_.changeOpen) return false;
  // Status registers are read-only.
  if (cmd[1] == 0 && cmd[2] >= 0xF0) return false;
  size_t at;
  std::vector<uint8_t>* list = listFor(cmd[1], cmd[2], &at);
  if (!list) return false;
  (*list)[at] = cmd[4];
  return true;
}

// Runs on the second of two identical FE packets. It drops slave selection, any open change,
// boot-loader and diagnostic state. It restores the last stored application and boot lists, so
// writes that were never stored with EA are lost. The debug list, repliesOff and the store
// counters are left as they are. Clearing frame_ makes the next read compute afresh.
void ControllerModel::reset() {
  ++state_.resets;
  state_.scanning = true;
  state_.reporting = true;
  state_.selectedSlave = -1;
  state_.changeOpen = false;
  state_.bootChip = -1;
  state_.diagnostic = false;
  state_.selection = DataSelection::RawCounts;
  desc_.parameters.application = storedApplication_;
  desc_.parameters.boot = storedBoot_;
  frame_.clear();
}

// Each row holds driverLines driver values, then one value per sector, then one trailing value, so
// a 12x16 sensor with 2 sectors gives 12 rows of 19. The result depends on the data selection,
// frameSerial_ and the sensor description, and no state changes.
std::vector<uint16_t> ControllerModel::computeFrame() const {
  const Sensor& s = desc_.sensor;
  unsigned rows = s.sensorLines, drivers = s.driverLines, sectors = s.sectors;
  unsigned len = drivers + sectors + 1;
  std::vector<uint16_t> f(size_t(rows) * len);
  // Noise ranges from -noise to +noise, which is 2*noise+1 possible values.
  uint32_t noiseSpan = 2u * s.noise + 1u;
  for (unsigned r = 0; r < rows; ++r) {
    for (unsigned j = 0; j < len; ++j) {
      int base;
      // Drivers get a repeating offset below 32 on top of the baseline. Example: baseline 1000,
      // row 2, driver 5 gives 1000 + (14 + 15) % 32 = 1029. Sectors start from baseline/4, rising
      // by 10 per row and 1 per sector; the last value is baseline/2 plus the row.
      if (j < drivers)
        base = s.baseline + int((r * 7 + j * 3) % 32);
      else if (j < drivers + sectors)
        base = s.baseline / 4 + int(r * 10 + (j - drivers));
      else
        base = s.baseline / 2 + int(r);
      int v = base;
      switch (state_.selection) {
        case DataSelection::Baseline: break;
        case DataSelection::ModeDiff:
          // Differences of a hopping mode against the baseline: small, of either sign.
          v = int((r + j + state_.modeDiff) % 9) - 4;
          break;
        case DataSelection::RawCounts: {
          // A touch lowers driver values by a Gaussian of the distance from the touch point. Cells
          // more than three radii away get nothing, and the radius is held at 0.1 or more so the
          // exponent's divisor is never zero. With depth 200, the centre loses 200 and a cell one
          // radius away loses about 121.
          if (j < drivers && s.touch) {
            float dr = float(r) - s.touchRow, dc = float(j) - s.touchColumn;
            float rad = s.touchRadius > 0.1f ? s.touchRadius : 0.1f;
            float d2 = dr * dr + dc * dc;
            float w = d2 > 9.0f * rad * rad ? 0.0f : std::exp(-d2 / (2.0f * rad * rad));
            v -= int(float(s.touchDepth) * w);
          }
          if (s.noise) {
            // Noise is keyed by seed, frameSerial_ and cell index, so one frame serial always
            // reproduces the same values, and each F9 C0 capture draws new ones.
            uint32_t h = mix(s.seed ^ mix(frameSerial_ * 0x9E3779B9u + r * len + j));
            v += int(h % noiseSpan) - int(s.noise);
          }
          break;
        }
      }
      // Defects shift driver cells in the baseline and raw views but not in mode differences.
      // Several defects on one cell add up. A defect's own noise appears only in raw counts and
      // uses a separate hash input from the cell noise.
      if (j < drivers && state_.selection != DataSelection::ModeDiff)
        for (const auto& d : s.defects)
          if (d.row == r && d.column == j) {
            v += d.offset;
            if (d.noise && state_.selection == DataSelection::RawCounts) {
              uint32_t h = mix(s.seed ^ mix(frameSerial_ * 0x85EBCA6Bu + r * len + j + 0x51ED27u));
              v += int(h % (2u * d.noise + 1u)) - int(d.noise);
            }
          }
      // Negative results wrap in the conversion: -3 becomes 65533.
      f[size_t(r) * len + j] = uint16_t(v);
    }
  }
  return f;
}

// Freezes the current computation. frame(), frameValue() and nextBlock() then see it until reset()
// clears it or another capture replaces it.
void ControllerModel::takeFrame() { frame_ = computeFrame(); }

// With no frozen frame, a fresh frame is computed each time and not kept.
std::vector<uint16_t> ControllerModel::frame() const {
  return frame_.empty() ? computeFrame() : frame_;
}

// Out-of-range coordinates read as 0. Example: with rows of 19 values, row 1 position 3 is index
// 22.
uint16_t ControllerModel::frameValue(unsigned row, unsigned position) const {
  const Sensor& s = desc_.sensor;
  unsigned len = unsigned(s.driverLines) + s.sectors + 1;
  if (row >= s.sensorLines || position >= len) return 0;
  size_t i = size_t(row) * len + position;
  if (frame_.size() > i) return frame_[i];
  return computeFrame()[i];
}

// Writes one block of 16-bit values, low byte first, starting at value bulkPos_. Values past the
// source's end are written as 0, and with an odd block size the last byte is 0. Example: values
// {0x1234, 0x0056} in a 4-byte block give 34 12 56 00. bulkPos_ always advances by n/2 values, and
// n is returned whatever cap was.
size_t ControllerModel::nextBlock(uint8_t* out, size_t cap) {
  size_t n = blockBytes();
  const std::vector<uint16_t>& src = bulkValues_.empty() ? frame_ : bulkValues_;
  for (size_t k = 0; k < n && k < cap; ++k) {
    size_t v = bulkPos_ + k / 2;
    uint16_t value = (k / 2 < n / 2 && v < src.size()) ? src[v] : 0;
    out[k] = k % 2 ? uint8_t(value >> 8) : uint8_t(value);
  }
  bulkPos_ += n / 2;
  return n;
}

// Only opcodes not refused by the bitset arrive here; returning false turns the reply into a
// refusal.
bool ControllerModel::handle(const Packet& c, Packet* r) {
  const bool twoK = desc_.family == Family::TwoK;
  const Chip& master = desc_.chips[0];
  size_t slaves = desc_.chips.size() - 1;
  *r = echo(c);
  // While the master is in its boot loader (bootChip 0), only EE, FC and FE are taken and
  // everything else is refused.
  if (state_.bootChip == 0 && c[0] != 0xEE && c[0] != 0xFC && c[0] != 0xFE) return false;

  switch (c[0]) {
    case 0xEE: {  // identity
      // An EE F0 that directly follows EF, with slaves present and addressed queries on, gets the
      // master's fixed 55 AA answer instead of slave 0's identity.
      if (desc_.addressedQueries && c[1] == 0xF0 && slaves && last_[0] == 0xEF) {
        *r = make(0xEE, 0x55, 0xAA, 0, 0);  // the master answers addressed queries itself
        return true;
      }
      // Slaves and the KRX master send the model number low byte first; the 2K master sends it
      // high byte first, with major in byte 4. Example, model 2150 = 0x0866: a 2K master gives EE
      // 08 66 00 major, while a slave gives EE 66 88 major letter.
      if (const Chip* chip = addressedChip(c[1])) {
        // A slave answering through the master marks its model number with bit 15.
        uint16_t m = uint16_t(chip->modelNumber | 0x8000);
        *r = make(0xEE, uint8_t(m), uint8_t(m >> 8), chip->major, chip->modelLetter);
      } else if (twoK) {
        *r = make(0xEE, uint8_t(master.modelNumber >> 8), uint8_t(master.modelNumber), 0, master.major);
      } else {
        *r = make(0xEE, uint8_t(master.modelNumber), uint8_t(master.modelNumber >> 8), master.major,
                  master.modelLetter);
      }
      return true;
    }
    case 0xED: {  // minor version, release code, build field
      const Chip* chip = addressedChip(c[1]);
      const Chip& k = chip ? *chip : master;
      // Short form replaces the build with 55 AA. The 2K master orders release, minor, build high,
      // build low; every other case orders minor, release, build low, build high.
      uint8_t lo = k.shortForm ? 0x55 : uint8_t(k.build), hi = k.shortForm ? 0xAA : uint8_t(k.build >> 8);
      if (!chip && twoK)
        *r = make(0xED, k.releaseCode, k.minor, k.shortForm ? 0x55 : hi, k.shortForm ? 0xAA : lo);
      else
        *r = make(0xED, k.minor, k.releaseCode, lo, hi);
      return true;
    }
    case 0xEB: {  // boot loader version (the 2K family asks with E7)
      // The 2K family refuses EB.
      if (twoK) return false;
      const Chip* chip = addressedChip(c[1]);
      const Chip& k = chip ? *chip : master;
      *r = make(0xEB, k.bootMajor, k.bootLetter, k.bootMinor, 0);
      return true;
    }
    case 0xE7:
      // Outside the 2K family, e7Value goes out most significant byte first: 0x01020304 gives E7
      // 01 02 03 04.
      if (twoK)
        *r = make(0xE7, master.bootMajor, master.bootLetter, master.bootMinor, 0);
      else
        *r = make(0xE7, uint8_t(desc_.e7Value >> 24), uint8_t(desc_.e7Value >> 16),
                  uint8_t(desc_.e7Value >> 8), uint8_t(desc_.e7Value));
      return true;
    case 0xEF:  // chip count and capability bytes
      *r = make(0xEF, uint8_t(desc_.chips.size()), desc_.efBytes[0], desc_.efBytes[1], desc_.efBytes[2]);
      return true;
    case 0xE0: return readParameter(c, r);
    case 0xE1: return writeParameter(c);
    case 0xE3: {  // panel-size and cover-lens tables
      // E3 00 gives the two table sizes. E3 01 i .. n gives part n of panel i: 0 is name
      // characters 0-3, 1 is characters 4-7, 2 is the size bytes. E3 02 i .. 00 gives cover lens
      // i. Anything else, including an index past the table, is refused.
      if (c[1] == 0) {
        *r = make(0xE3, 0, uint8_t(desc_.panels.size()), uint8_t(desc_.coverLenses.size()), 0);
        return true;
      }
      if (c[1] == 1 && c[2] < desc_.panels.size()) {
        const PanelEntry& e = desc_.panels[c[2]];
        switch (c[4]) {
          case 0: *r = make(0xE3, uint8_t(e.name[0]), uint8_t(e.name[1]), uint8_t(e.name[2]), uint8_t(e.name[3])); return true;
          case 1: *r = make(0xE3, uint8_t(e.name[4]), uint8_t(e.name[5]), uint8_t(e.name[6]), uint8_t(e.name[7])); return true;
          case 2: *r = make(0xE3, e.inches, e.tenthsWide, 0, 0); return true;
          default: return false;
        }
      }
      if (c[1] == 2 && c[2] < desc_.coverLenses.size() && c[4] == 0) {
        const CoverLensEntry& e = desc_.coverLenses[c[2]];
        *r = make(0xE3, e.thickness, e.maxThickness, uint8_t(e.material), 0);
        return true;
      }
      return false;
    }
    case 0xE5: {  // sensor dimensions
      const Sensor& s = desc_.sensor;
      unsigned slaveLines = 0;
      // The master's share is the total minus the slaves' lines, cut to 8 bits. Example: 24 lines
      // with one 10-line slave gives E5 sectors 00 0A 0E.
      for (size_t i = 1; i < desc_.chips.size(); ++i) slaveLines += desc_.chips[i].sensorLines;
      if (c[4] == 1) {
        // The sector count goes in the high nibble and the driver-first flag in bit 0; the same
        // flag decides which line count comes first. 2 sectors with drivers first give 0x21.
        uint8_t flags = uint8_t((s.sectors & 0x0F) << 4 | (s.driverFirst ? 1 : 0));
        if (s.driverFirst)
          *r = make(0xE5, s.driverLines, s.sensorLines, 0, flags);
        else
          *r = make(0xE5, s.sensorLines, s.driverLines, 0, flags);
        return true;
      }
      if (c[4] == 2) {
        *r = make(0xE5, s.sectors, 0, uint8_t(slaveLines), uint8_t(s.sensorLines - slaveLines));
        return true;
      }
      return false;
    }
    case 0xE6: {  // boot byte 4 span and the range setting
      const Parameters& p = desc_.parameters;
      // Boot byte 4 reads as 0 when the boot list is shorter than five, and application[0x1F]
      // reads as 0 when the list has no such entry. Other E6 forms are taken and echoed.
      if (c[1] == 0 && c[2] == 0) {
        *r = make(0xE6, 0, 0, p.boot.size() > 4 ? p.boot[4] : 0, p.boot4Span);
      } else if (c[1] == 1 && c[2] == 0) {
        *r = p.hasRange ? make(0xE6, 0, 0x55, p.rangeMin, p.rangeMax) : make(0xE6, 0, 0, 0, 0);
      } else if (c[1] == 1 && c[2] == 1) {
        *r = make(0xE6, 0, 0, p.rangeExtra, p.application.size() > 0x1F ? p.application[0x1F] : 0);
      }
      return true;
    }
    case 0xE8: {
      // Boot-loader entry for the 2K family: only the 55-first packet directly after the AA-first
      // one enters it. Both packets are echoed and neither freezes a frame.
      if (twoK && (c == Packet{0xE8, 0xAA, 0x55, 0xAA, 0x55} || c == Packet{0xE8, 0x55, 0xAA, 0x55, 0xAA})) {
        if (c[1] == 0x55 && last_ == Packet{0xE8, 0xAA, 0x55, 0xAA, 0x55}) state_.bootChip = 0;
        return true;
      }
      // Frame values: one (row, position) pair, or two when the second is not 0, 0.
      if (frame_.empty()) takeFrame();
      // The first E8 freezes a frame when none exists. Example: E8 02 05 00 00 returns row 2,
      // position 5 in bytes 3-4, low byte first; two pairs return each value low byte first, in
      // bytes 1-2 and 3-4.
      if (c[3] == 0 && c[4] == 0) {
        uint16_t v = frameValue(c[1], c[2]);
        *r = make(0xE8, 0, 0, uint8_t(v), uint8_t(v >> 8));
      } else {
        uint16_t a = frameValue(c[1], c[2]), b = frameValue(c[3], c[4]);
        *r = make(0xE8, uint8_t(a), uint8_t(a >> 8), uint8_t(b), uint8_t(b >> 8));
      }
      return true;
    }
    case 0xEA:  // store a list permanently: taken on the repeated packet
      // Byte 2 picks the list: 0 is application and AA is boot; any other value is refused.
      // Storing happens only when this EA equals the previous packet, so the first one is merely
      // echoed.
      if (c[2] != 0 && c[2] != 0xAA) return false;
      if (last_ == c) {
        if (c[2] == 0) {
          storedApplication_ = desc_.parameters.application;
          ++state_.applicationStores;
        } else {
          storedBoot_ = desc_.parameters.boot;
          ++state_.bootStores;
        }
        last_ = Packet{};  // a third EA arms again
      }
      return true;
    case 0xEC:  // reload a list's defaults
      // Defaults are the lists as constructed. Only the working list changes; the stored copy
      // stays until an EA pair.
      if (desc_.parameters.requireOpen && !state_.changeOpen) return false;
      if (c[2] == 0)
        desc_.parameters.application = defaultApplication_;
      else if (c[2] == 0xAA)
        desc_.parameters.boot = defaultBoot_;
      else
        return false;
      return true;
    case 0xF0:
    case 0xF1: {  // stop / start: 0 scanning, 1 touch data report
      // Byte 4 picks which flag to change; other values are taken but change nothing.
      bool on = c[0] == 0xF1;
      if (c[4] == 0) state_.scanning = on;
      if (c[4] == 1) state_.reporting = on;
      return true;
    }
    case 0xF4:  // slave selection: F4 00 n 00 01 selects slave n, F4 00 00 00 00 releases
      // An out-of-range slave number is echoed and leaves the selection as it was; other forms of
      // F4 are echoed without effect.
      if (c[4] == 1 && c[2] < slaves) state_.selectedSlave = c[2];
      if (c[4] == 0 && c[2] == 0) state_.selectedSlave = -1;
      return true;
    case 0xF5: {  // frequency hopping
      Hopping& h = desc_.hopping;
      if (!h.present) return false;
      // For FF, bits 0-1 of byte 4 are the mode and bits 2-7 are the frequency, and both must be
      // in range. With 2 modes and 4 frequencies, 0x0D (mode 1, frequency 3) is accepted, while
      // 0x12 (mode 2) gets FF.
      switch (c[2]) {
        case 0x0F: *r = make(0xF5, 0, 0, 0, h.current); break;
        case 0x04: *r = make(0xF5, 0, h.modeCount, 0, h.frequencyCount); break;
        case 0x0E: *r = make(0xF5, 0, 0, 0, h.abnormalScan); break;
        case 0xFF:
          if ((c[4] & 3u) < h.modeCount && (c[4] >> 2) < h.frequencyCount) {
            h.current = c[4];
            *r = make(0xF5, 0, 0xFF, 0, c[4]);
          } else {
            *r = make(0xF5, 0, 0xFF, 0, 0xFF);
          }
          break;
        default:
          // Any other byte 2 is stored plus 16, wrapping in 8 bits; 0x05 becomes 0x15.
          state_.hopSetting = uint8_t(c[2] + 16);
          *r = make(0xF5, 0, c[2], 0, state_.hopSetting);
      }
      return true;
    }
    case 0xF6:
      // Other forms of F6 are echoed.
      if (c[1] == 0x06 && c[2] == 0x01) {  // abnormal level
        const Hopping& h = desc_.hopping;
        *r = h.hasAbnormalLevel ? make(0xF6, 0, 0, 0, h.abnormalLevel) : make(0xF6, 0xFF, 0xFF, 0, 0);
      }
      return true;
    case 0xF7:  // open (1) or close (0) a parameter change
      // Any non-zero byte 4 opens a change.
      state_.changeOpen = c[4] != 0;
      return true;
    case 0xF9: {  // diagnostic mode and data selection
      Sensor& s = desc_.sensor;
      // F9 .. AA n with n = 0 selects the baseline; a non-zero n selects mode differences, shifted
      // by n. The frame is frozen at once, so E8 and FA see the new view.
      if (c[2] == 0xAA) {
        state_.selection = c[4] ? DataSelection::ModeDiff : DataSelection::Baseline;
        state_.modeDiff = c[4];
        takeFrame();
        return true;
      }
      if (c[2] == 0 && c[3] == 0 && c[4] == 0) {
        state_.diagnostic = false;
        *r = make(0xF9, 0, 0, s.dataFlags, 0);
        return true;
      }
      // C0 starts a capture with a new serial, raw counts and a fresh poll countdown; each 80 poll
      // counts down. Byte 1 is the requested serial and byte 2 the finished one, lagging until the
      // polls run out. With readyAfterPolls 2: C0 gives 05 04, the first 80 gives 05 04, the
      // second gives 05 05.
      if (c[2] == 0 && (c[3] == 0xC0 || c[3] == 0x80) && c[4] == 1) {
        state_.diagnostic = true;
        if (c[3] == 0xC0) {
          ++frameSerial_;
          pollsLeft_ = s.readyAfterPolls;
          state_.selection = DataSelection::RawCounts;
          takeFrame();
        } else if (pollsLeft_ > 0) {
          --pollsLeft_;
        }
        uint8_t requested = uint8_t(frameSerial_);
        uint8_t done = uint8_t(pollsLeft_ ? frameSerial_ - 1 : frameSerial_);
        *r = make(0xF9, requested, done, s.readyAfterPolls ? 1 : 0, 0);
        return true;
      }
      // Other forms of F9 are echoed without effect.
      return true;
    }
    case 0xFA:  // bulk transfer: block size, then blocks until the next command
      *r = make(0xFA, uint8_t(desc_.blockSize), uint8_t(desc_.blockSize >> 8), 0, 0);
      if (bulkValues_.empty() && frame_.empty()) takeFrame();
      bulkPos_ = 0;
      state_.bulkActive = true;
      return true;
    case 0xFE:  // reset: taken on the repeated packet
      // The first FE is only echoed. Clearing last_ makes a third FE start a new pair.
      if (last_ == c) {
        reset();
        last_ = Packet{};
      }
      return true;
    case 0xFF:  // boot loader: FF AA 55 AA 55, then FF 55 AA 55 AA (2K: E8)
      if (twoK) return false;
      // The chip entering its boot loader is the one addressed now: the master is 0 and slave n is
      // n+1. The AA-first packet must come directly before this one.
      if (c == Packet{0xFF, 0x55, 0xAA, 0x55, 0xAA} && last_ == Packet{0xFF, 0xAA, 0x55, 0xAA, 0x55})
        state_.bootChip = state_.selectedSlave + 1;
      return true;
    case 0xD0:  // replies off until D1 (see command())
      return true;
    case 0xD1: {  // replies on: what was taken meanwhile, count and 8-bit sum
      // A D1 sent while replies are on reports a count and sum of zero.
      uint16_t n = state_.repliesOff ? uint16_t(state_.quietCommands) : 0;
      uint8_t sum = state_.repliesOff ? state_.quietSum : 0;
      *r = make(0xD1, uint8_t(n), uint8_t(n >> 8), 0, sum);
      return true;
    }
    case 0xD2:
      *r = make(0xD2, uint8_t(desc_.d2Size), uint8_t(desc_.d2Size >> 8), uint8_t(desc_.d2Size >> 16), desc_.d2Wait);
      return true;
    case 0xD3:
      *r = make(0xD3, uint8_t(desc_.d3Size), uint8_t(desc_.d3Size >> 8), 0, 0);
      return true;
    case 0xD4:  // first packet answers the settings, the second (AA in byte 2) confirms
      // The confirming packet is only counted, and then echoed.
      if (c[2] == 0xAA)
        ++state_.d4Confirmations;
      else
        *r = make(0xD4, desc_.d4Reply[0], desc_.d4Reply[1], desc_.d4Reply[2], desc_.d4Reply[3]);
      return true;
    default:
      // Opcodes the bitset lets through that have no case here, such as FC, are taken and echoed.
      return true;  // known but without a meaning of its own here: echoed
  }
}

}  // namespace qzsim
