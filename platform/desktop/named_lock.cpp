#include "desktop/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "desktop/safe_dir.h"

namespace qz::desktop {
namespace {

std::string lockPath(const std::string& name, std::string* why) {
  if (name.empty() || name.find('/') != std::string::npos) {
    *why = "'" + name + "' cannot be a lock name";
    return {};
  }
  std::string dir = lockDirectory(why);
  return dir.empty() ? std::string() : dir + "/" + name + ".lock";
}

}  // namespace

std::string lockDirectory(std::string* why) {
  std::string ignored;
  if (!why) why = &ignored;
  const char* run = getenv("XDG_RUNTIME_DIR");
  if (run && *run) {
    if (*run != '/') {
      *why = std::string("XDG_RUNTIME_DIR (") + run + ") is not an absolute path";
      return {};
    }
    // The session's own directory: private to the user, or names in it prove nothing.
    return safeDirectory(run, false, why) ? std::string(run) : std::string();
  }
  std::string dir = "/tmp/qz-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = dir + ": " + strerror(errno);
    return {};
  }
  // Another user may have made it first to decide about our names.
  return safeDirectory(dir, false, why) ? dir : std::string();
}

NamedLock::~NamedLock() { release(); }

NamedLock::Result NamedLock::create(const std::string& name) { return take(name, LOCK_EX); }

NamedLock::Result NamedLock::share(const std::string& name) { return take(name, LOCK_SH); }

NamedLock::Result NamedLock::take(const std::string& name, int operation) {
  release();
  error_.clear();
  std::string path = lockPath(name, &error_);
  if (path.empty()) return Result::kFailed;
  int fd = openLockFile(path, 0600, &error_);
  if (fd < 0) return Result::kFailed;
  int r;
  // Only a test of the name holds a shared name exclusively, for a moment: a shared hold
  // waits it out (up to 100 ms) instead of going without the name.
  for (int tries = operation == LOCK_SH ? 100 : 1;;) {
    do r = flock(fd, operation | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r == 0 || errno != EWOULDBLOCK || --tries <= 0) break;
    usleep(1000);
  }
  if (r != 0) {
    int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) return Result::kExisted;
    error_ = path + ": " + strerror(e);
    return Result::kFailed;
  }
  fd_ = fd;
  return Result::kCreated;
}

void NamedLock::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool nameExists(const std::string& name) {
  std::string why;
  std::string path = lockPath(name, &why);
  if (path.empty()) return false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int r;
  do r = flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  bool exists = r != 0 && errno == EWOULDBLOCK;
  close(fd);  // drops a lock taken for the test
  return exists;
}

}  // namespace qz::desktop
