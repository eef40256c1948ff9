// The environment variables every piece of the kit reads, their defaults, and the one
// reader of each. Programs and tests that set them use the names from here.
#pragma once

namespace qz::env {

// "1" hides the real hidraw devices (tests, the simulator's sessions).
inline constexpr char kNoRealHid[] = "QZ_NO_REAL_HID";
// Directory of virtual HID sockets (the simulator); listed after the real devices.
inline constexpr char kVirtualHidDir[] = "QZ_VIRTUAL_HID_DIR";
// Directory of the vendor driver's device objects.
inline constexpr char kDriverDir[] = "QZ_DRIVER_DIR";
inline constexpr char kDefaultDriverDir[] = "/run/qz";

// True when QZ_NO_REAL_HID is exactly "1".
bool noRealHid();
// The virtual HID directory, or nullptr when unset or empty.
const char* virtualHidDir();
// The device-object directory; /run/qz when unset or empty.
const char* driverDir();

}  // namespace qz::env
