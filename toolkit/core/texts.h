// Every text the tray program shows or exposes, exactly as users and sibling programs see it.
#pragma once

namespace qz::toolkit::text {

inline constexpr char kResidentLock[] = "Tarvanel KRX Resident Application Mutex";
// Held by a sibling program of the kit while it works. The sibling timer checks this name every
// second, and once it has been seen held, its disappearance ends the hands-off state.
inline constexpr char kSiblingLock[] = "Tarvanel KRX Application Mutex";
inline constexpr char kRefused[] =
    "Warning: Tarvanel ToolKit cannot start because Tarvanel KRX Resident Application is running.";
inline constexpr char kRefusedCaption[] = "Application cannot start.";

inline constexpr char kTip[] = "Tarvanel Tool Kit";
inline constexpr char kTipEnabled[] = "Tarvanel Tool Kit (Touch Enabled)";
inline constexpr char kTipDisabled[] = "Tarvanel Tool Kit (Touch Disabled)";
inline constexpr char kInfoEnabled[] = "KRX Device Touch Enabled.";
inline constexpr char kInfoDisabled[] = "KRX Device Touch Disabled.";
inline constexpr char kInfoTitle[] = "QZToolKit";

// Title of the marker window that sibling programs see; setMarkerTitle stores it and passes it on
// to the view.
inline constexpr char kMarkerIdle[] = "Tarvanel KRX Resident Application Window";
inline constexpr char kMarkerActive[] = "Tarvanel KRX Resident Application Active";

// String table of the main window (605 belongs to the log).
inline constexpr char kStr601[] = "Tarvanel Device touch disabled at abnormal state.";
inline constexpr char kStr603[] = "QZToolKit : KRX Device Touch Disabled";
// The hint timer indents this text by 0 to 7 spaces and back again as a marquee. Step 8, for
// example, gives 14 - 8 = 6 spaces.
inline constexpr char kStr604[] = "Please remove palm or water.";
inline constexpr char kStr607[] = "QZToolKit : Reset Touch Panel";
// Body of the yes/no box that the reset command opens, under the kStr607 caption. The reset runs
// only on yes, and only if the program was not closed while the box was open.
inline constexpr char kStr608[] = "Do you want to reset touch panel?";
inline constexpr char kStr609[] = "Reset touch panel finish.";

// Texts the window carries before the program sets any.
inline constexpr char kTemplateCaption[] = "QZToolKit : KRX Device Touch Disabled";
inline constexpr char kTemplate500[] = "Tarvanel Device touch disabled at abnormal state.";
inline constexpr char kTemplate501[] = "Please remove palm or water";
inline constexpr char kOk[] = "OK";
inline constexpr char kWait[] = "Wait";

// Tray menu.
inline constexpr char kMenuReset[] = "&Reset Touch Panel";
inline constexpr char kMenuWater[] = "&Water Mode";
// Enabled only when the water mode is supported. It is checked whenever the state read is anything
// but off, and choosing it switches the mode the other way.
inline constexpr char kMenuDevice0[] = "Device &0";
inline constexpr char kMenuLog[] = "&Log FW Info";
inline constexpr char kMenuNotify[] = "&Show Notification";
inline constexpr char kMenuExit[] = "&Exit";
inline constexpr char kVersionPrefix[] = "APP ver : ";  // then the project version

// messageText returns this for any code outside 1..17.
inline constexpr char kUndefinedError[] = "Undefine error.";
inline constexpr char kFinding[] =
    "The touch controller is being looked for; try again in a moment.";

}  // namespace qz::toolkit::text
