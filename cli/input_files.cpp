/*
 * Moves bytes between qztool and the file system with plain POSIX calls. readInputOnce takes an
 * input in one capped pass. takeDiagnosticGolden checks that text, puts the same bytes in a
 * PrivateCopy and compares what the data files library reads back with what the check found. The
 * PrivateCopy is an anonymous memory file reached through /proc, optionally behind a symlink with
 * a chosen ending. createExclusive and replaceFile are the two ways of writing: new files only, or
 * a scratch file renamed over the target. HoldInterrupts blocks SIGINT and SIGTERM for as long as
 * it lives.
 */
#include "input_files.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "file_checks.h"
#include "interrupt.h"

namespace qztool {
namespace {

std::string errorText(int e) { return strerror(e); }

// Loops because write may store only part of the bytes. EINTR retries, and a return of 0 counts as
// failure so the loop cannot spin.
bool writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

bool readInputOnce(const std::string& path, size_t maxBytes, std::string* bytes, bool* larger, std::string* why) {
  bytes->clear();
  *larger = false;
  // Not blocking in open: a FIFO with no writer would wait there for ever.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *why = "cannot be opened: " + errorText(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = "cannot be read: " + errorText(errno);
    close(fd);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    *why = "is a directory";
    return false;
  }
  // A regular file never waits for data, so only other kinds are polled before each read.
  const bool regular = S_ISREG(st.st_mode);
  char buf[65536];
  bool ok = true;
  for (;;) {
    if (!regular) {
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, kInputWaitSeconds * 1000);
      // An EINTR from any other signal retries the wait. Once interrupted() is set, reading stops
      // and the reason names the signal.
      if (r < 0 && errno == EINTR && !interrupted()) continue;
      if (r < 0) {
        *why = interrupted() ? std::string("was not read: ") + interruptWord() : "cannot be read: " + errorText(errno);
        ok = false;
        break;
      }
      if (r == 0) {
        *why = "gave nothing for " + std::to_string(kInputWaitSeconds) +
               " s (a pipe or FIFO that nobody writes?); nothing was read from it";
        ok = false;
        break;
      }
    }
    // Asks for at most one byte past maxBytes, so a larger input is noticed without reading all of
    // it. With maxBytes 10 and 10 bytes held, want is 1.
    const size_t want = std::min(sizeof buf, maxBytes + 1 - bytes->size());
    ssize_t n = read(fd, buf, want);
    // EAGAIN comes from the non-blocking descriptor when no data is ready yet, and the loop polls
    // again.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) {
      *why = "cannot be read: " + errorText(errno);
      ok = false;
      break;
    }
    // End of file, or for a pipe, every writer has closed it.
    if (n == 0) break;
    bytes->append(buf, size_t(n));
    if (bytes->size() > maxBytes) {
      bytes->resize(maxBytes);
      *larger = true;
      break;
    }
  }
  close(fd);
  return ok;
}

// The link is removed before its directory, because rmdir fails on a directory that is not empty.
// Closing the memory file last frees the copy.
PrivateCopy::~PrivateCopy() {
  if (!link_.empty()) unlink(link_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
  if (fd_ >= 0) close(fd_);
}

bool PrivateCopy::create(std::string_view bytes, const std::string& suffix, std::string* why) {
  // An anonymous memory file: it has no name in any directory.
  fd_ = memfd_create("qztool-input", MFD_CLOEXEC);
  if (fd_ < 0 || !writeAll(fd_, bytes)) {
    *why = "cannot hold a private copy of it: " + errorText(errno);
    return false;
  }
  // The library opens this path, which reopens the memory file. That only works with /proc
  // mounted, hence the access() check.
  path_ = "/proc/self/fd/" + std::to_string(fd_);
  if (access(path_.c_str(), R_OK) != 0) {
    *why = "cannot be handed on: " + path_ + " is not readable (is /proc mounted?)";
    return false;
  }
  if (suffix.empty()) return true;
  // A name with the ending the reader wants, in a directory of our own.
  const char* tmp = getenv("TMPDIR");
  // mkdtemp replaces the six Xs in place, so dir must be a writable buffer. It creates the
  // directory for the owner only.
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qztool-XXXXXX";
  if (!mkdtemp(dir.data())) {
    *why = "cannot hold a private copy of it: " + errorText(errno);
    return false;
  }
  dir_ = dir;
  const std::string link = dir + "/input" + suffix;
  if (symlink(path_.c_str(), link.c_str()) != 0) {
    *why = "cannot hold a private copy of it: " + errorText(errno);
    return false;
  }
  // From here the path handed out is the symlink, which leads to the memory file.
  link_ = path_ = link;
  return true;
}

bool createExclusive(const std::string& path, std::string_view bytes, bool* exists, std::string* why) {
  *exists = false;
  // O_EXCL together with O_NOFOLLOW refuses any existing entry, a dangling link included, so
  // nothing is overwritten or written through a link.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    *exists = errno == EEXIST;
    *why = errno == EEXIST   ? "exists already (a file or a link); it is not replaced"
           : errno == ENOENT ? "cannot be created: its directory does not exist (it is not created)"
                             : "cannot be created: " + errorText(errno);
    return false;
  }
  bool ok = writeAll(fd, bytes) && fsync(fd) == 0;
  // errno is saved before close(), which could overwrite it, so the message names the first
  // failure. close() runs even after a failed write, so the descriptor is always released.
  const int e = errno;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(path.c_str());
    *why = "cannot be written: " + errorText(e);
  }
  return ok;
}

bool replaceFile(const std::string& path, std::string_view bytes, std::string* why) {
  std::string target = path;
  struct stat st;
  // Resolves a link first, so the rename replaces the file the link names and leaves the link
  // itself alone.
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) {
      *why = "is a link that leads nowhere: " + errorText(errno);
      return false;
    }
    target = resolved;
  }
  const bool exists = stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    *why = "is a directory";
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a pipe: written in place.
    const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    const bool ok = fd >= 0 && writeAll(fd, bytes);
    const int e = errno;
    if (fd >= 0) close(fd);
    if (!ok) *why = "cannot be written: " + errorText(e);
    return ok;
  }
  if (exists) {
    // A file this user may not write is not replaced behind its back.
    const int probe = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (probe < 0) {
      *why = "cannot be written: " + errorText(errno);
      return false;
    }
    close(probe);
  }
  const size_t slash = target.rfind('/');
  // The scratch file goes in the target's own directory, so the rename stays on one file system.
  // With no slash it is the current directory.
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string scratch;
  int fd = -1;
  // Tries up to 100 names per process id. EEXIST moves on to the next name; any other error stops
  // at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    scratch = dir + ".qztool-" + std::to_string(getpid()) + "-" + std::to_string(attempt) + ".tmp";
    fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *why = errno == ENOENT ? "cannot be created: its directory does not exist (it is not created)"
                           : "cannot be created: " + errorText(errno);
    return false;
  }
  if (exists && fchmod(fd, st.st_mode & 07777) != 0) {
    // The new file keeps the defaults then; the text is what matters.
  }
  // fsync before the rename, so the new name never refers to data that has not reached the disk.
  bool ok = writeAll(fd, bytes) && fsync(fd) == 0;
  int e = errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(scratch.c_str(), target.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  // On any failure the scratch file is removed and the old target stays as it was.
  if (!ok) {
    unlink(scratch.c_str());
    *why = "cannot be written: " + errorText(e);
  }
  return ok;
}

// Saves the previous mask and restores it whole, so nested holders work and signals blocked before
// stay blocked.
HoldInterrupts::HoldInterrupts() {
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &held, &old_);
}

HoldInterrupts::~HoldInterrupts() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

// Checks first, then lets the library read the same bytes from a private copy. Success needs
// agreement on both pin counts, the master version and every checked value; the library may hold
// more values than the check found.
bool takeDiagnosticGolden(std::string_view text, TestRecord* rec, std::string* why) {
  DiagnosticGolden checked;
  if (!checkDiagnosticGolden(text, &checked, why)) return false;
  PrivateCopy copy;
  if (!copy.create(text, "", why)) return false;
  if (!ReadDiagnoseGoldenSampleFile(copy.path().c_str(), rec) || !rec->golden.mutualValues) {
    *why = "the data files library did not take it";
    return false;
  }
  const bool same = rec->fwInfo.sensorPinNumber == checked.sensors && rec->fwInfo.driverPinNumber == checked.drivers &&
                    rec->golden.mutualValueCount >= int(checked.values.size()) &&
                    std::equal(checked.values.begin(), checked.values.end(), rec->golden.mutualValues) &&
                    checked.masterVersion == rec->fwVersion.masterVersion;
  if (!same) {
    *why = "the data files library reads it differently than its text says";
    return false;
  }
  return true;
}

}  // namespace qztool
