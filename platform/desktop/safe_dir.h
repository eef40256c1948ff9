// Directories where the kit names files itself (locks, sockets): only a directory that no
// other user can change the names in is used.
#pragma once
#include <string>

namespace qz::desktop {

// True when dir is a real directory (not a link) owned by the caller or root, and writable
// by nobody else, or, with shared set, writable by others but with the sticky bit (as /tmp
// and /run/lock). Otherwise false, and *why says what is wrong and what to do.
bool safeDirectory(const std::string& dir, bool shared, std::string* why);

// Opens (creating it exclusively when missing) a lock file in a safe directory, never
// through a link and never anything but a regular file. O_CLOEXEC; -1 with *why on failure.
int openLockFile(const std::string& path, int mode, std::string* why);

}  // namespace qz::desktop
