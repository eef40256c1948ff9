// One program at a time on a controller. Two programs exchanging commands with the same
// controller take each other's replies, so every program of the kit holds an advisory lock
// per controller while it talks to it:
//
//   <lock directory>/qz-controller-<readable part>-<16 hex digits>.lock, flock(LOCK_EX)
//
// The lock directory is $QZ_LOCK_DIR when set, else /run/lock (shared by root and every
// user; world-writable with the sticky bit on Debian), else the user's runtime directory.
// The name is made from the controller's device node: /dev/hidrawN for a HID interface
// path ending in #hidrawN, the socket of a virtual HID device, the resolved path of a
// device object or serial port. The hex digits are the 64-bit FNV-1a hash of that node.
// Lock files are created 0644 so that any user can open them for reading and lock them. A
// holder removes the file before it lets go; so a lock taken is valid only while the name
// still refers to the file locked (compare fstat with lstat, else open and lock again).
#pragma once
#include <string>
#include <vector>

namespace qz::desktop {

// Where controller locks live; empty with *why set when no safe directory exists.
std::string controllerLockDirectory(std::string* why);

// The device node a controller path stands for (see above).
std::string controllerNode(const std::string& path);

// The lock file of a controller path, in dir.
std::string controllerLockPath(const std::string& dir, const std::string& path);

// The controllers a finder of the device access library may ask for their identity, as
// the paths the library names them by: device objects in $QZ_DRIVER_DIR (driver), HID
// interfaces of vendor 7a3d, real and virtual (hid).
std::vector<std::string> controllerCandidates(bool driver, bool hid);

// "pid 1234 (qztool)" for the process that holds a lock file, or empty.
std::string lockHolder(const std::string& lockPath);

// Locks of a set of controllers, held until release() or destruction. Taken in one order
// (sorted by lock file) so two programs taking overlapping sets never wait on each other in
// a circle.
class ControllerLocks {
 public:
  ControllerLocks() = default;
  ControllerLocks(const ControllerLocks&) = delete;
  ControllerLocks& operator=(const ControllerLocks&) = delete;
  ~ControllerLocks() { release(); }

  // Takes the lock of every path, waiting at most waitMs in all for locks other programs
  // hold. On failure nothing is held and *error names the controller, the holder and what
  // to do.
  bool acquire(const std::vector<std::string>& paths, int waitMs, std::string* error);
  // Keeps only the lock of this controller (the one a find chose).
  void keepOnly(const std::string& path);
  void release();
  size_t count() const { return held_.size(); }

 private:
  struct Held {
    std::string node, file;
    int fd;
  };
  static void letGo(const Held& h);
  std::vector<Held> held_;
};

}  // namespace qz::desktop
