// Files qztool reads and writes for its parameter, golden sample and package commands:
// inputs read once (a pipe gives its bytes only once, and a file may change between two
// opens), private copies of those bytes for the data files library, and files created
// exclusively, never through a link.
#pragma once
#include <signal.h>

#include <string>
#include <string_view>

#include "qz/other.h"

namespace qztool {

// How long a pipe, FIFO or terminal may stay silent before reading it is given up.
constexpr int kInputWaitSeconds = 5;

// Reads `path` once into `bytes`: a regular file to its end, a pipe, FIFO, socket or device
// until its writer closes it, each wait for more at most kInputWaitSeconds. At most
// `maxBytes` are kept; `*larger` tells that more followed. False with a reason that reads
// after the path ("is a directory", "cannot be opened: ...").
bool readInputOnce(const std::string& path, size_t maxBytes, std::string* bytes, bool* larger, std::string* why);

// A diagnostic golden sample file of 255 x 255 values of five digits takes about 400 kB.
constexpr size_t kMaxGoldenFile = 4u << 20;

// The text of a diagnostic golden sample file (read once) checked, then read by the data
// files library from a private copy of the same bytes; refused, with the reason, when either
// refuses it or the two disagree, so a test uses exactly what was checked. The values the
// library allocated are in rec->golden.mutualValues, for free(), also on failure.
bool takeDiagnosticGolden(std::string_view text, TestRecord* rec, std::string* why);

// The bytes in a file only this process reaches, for a library that reads by path. The
// path ends with `suffix` where the reader decides the format by the name (".qzc").
class PrivateCopy {
 public:
  PrivateCopy() = default;
  ~PrivateCopy();
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;
  bool create(std::string_view bytes, const std::string& suffix, std::string* why);
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string dir_, link_, path_;
};

// Creates `path` with `bytes`: exclusively (an existing file or a link there is refused,
// `*exists` then true) and in an existing directory only. A file that cannot be written
// whole is removed. False with a reason.
bool createExclusive(const std::string& path, std::string_view bytes, bool* exists, std::string* why);

// Replaces `path` with `bytes` through a scratch file beside it, renamed over it once all
// of it is on the disk; an older file stays whole on failure. The directory is never
// created. Through a link the file it names is replaced; a device is written in place.
bool replaceFile(const std::string& path, std::string_view bytes, std::string* why);

// While one lives, SIGINT and SIGTERM wait: a unit that must not be cut (a write to the
// controller and its check) finishes, and the signal takes effect when it ends.
class HoldInterrupts {
 public:
  HoldInterrupts();
  ~HoldInterrupts();
  HoldInterrupts(const HoldInterrupts&) = delete;
  HoldInterrupts& operator=(const HoldInterrupts&) = delete;

 private:
  sigset_t old_;
};

}  // namespace qztool
