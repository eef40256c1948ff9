// qztool holds the controllers it talks to for each command (see the lock in
// platform/desktop/controller_lock.h), and tells a running tray program to keep its hands off
// them while it works: it holds the sibling application's name and sends the hands-off
// message on the session bus, and gives the controllers back when it ends.
#pragma once
#include <string>
#include <vector>

#include "qztool.h"

namespace qztool {

// Locks every controller a find or enumeration over the chosen transports may ask for its
// identity (they all receive its identity command). kOk, or an exit code after a message.
int lockControllersFor(const DeviceChoice& choice, const char* cmd);
// The controllers a find over the choice asks: the serial ports when some are given, else
// the device objects and HID interfaces of the transports chosen.
std::vector<std::string> candidatePaths(const DeviceChoice& choice);
// Locks the controllers at these paths (replacing what was held).
int lockControllers(const std::vector<std::string>& paths, const char* cmd);
// After a find chose its controller: the others are free again.
void keepControllerLock(const std::string& path);
// Lets go of the controllers and tells the tray it may use them again (the last sibling to
// do so), for commands that only watch after they opened their controller.
void giveControllerBack();

}  // namespace qztool
