#include "desktop/safe_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qz::desktop {

bool safeDirectory(const std::string& dir, bool shared, std::string* why) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    *why = dir + ": " + strerror(errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    *why = dir + " is a symbolic link; the lock directory must be a real directory";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = dir + " is not a directory";
    return false;
  }
  if (st.st_uid != getuid() && st.st_uid != 0) {
    *why = dir + " belongs to user " + std::to_string(st.st_uid) + ", not to you (" + std::to_string(getuid()) +
           ") or root: another user could plant or remove its files; remove it, or set XDG_RUNTIME_DIR to a "
           "private directory";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(shared && (st.st_mode & S_ISVTX))) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    *why = dir + " is writable by other users (mode " + mode + (shared ? ") without the sticky bit" : ")") +
           ": another user could plant or remove its files; chmod go-w it, or use a private directory";
    return false;
  }
  return true;
}

int openLockFile(const std::string& path, int mode, std::string* why) {
  // Created exclusively; an existing name is opened without following a link and must be a
  // plain file with one name, so a planted link or device never becomes our lock. A holder
  // removes its file when it lets go, so the name may vanish between the two opens, or the
  // file opened may have no name left: then try again (bounded, a holder removes it once).
  for (int attempt = 0;; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      fchmod(fd, mode);  // whatever the umask: others must be able to open it to lock it
      return fd;
    }
    if (errno != EEXIST) {
      *why = path + ": " + strerror(errno);
      return -1;
    }
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && attempt < 1000) continue;
    if (fd < 0) {
      *why = path + (errno == ELOOP ? std::string(" is a symbolic link; remove it") : ": " + std::string(strerror(errno)));
      return -1;
    }
    struct stat st;
    const bool read = fstat(fd, &st) == 0;
    if (read && S_ISREG(st.st_mode) && st.st_nlink == 0 && attempt < 1000) {
      close(fd);
      continue;
    }
    if (!read || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      close(fd);
      *why = path + " is not a plain lock file (a link or a special file was put there); remove it";
      return -1;
    }
    return fd;
  }
}

}  // namespace qz::desktop
