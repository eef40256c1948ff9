// Calling shapes of the library functions the tray program binds by name. The program never
// links the libraries: it loads them by file name and looks every function up at run time.
// Each shape is taken from the public header that declares the export, so a changed
// signature fails the build here instead of corrupting a call.
#pragma once
#include <cstdint>
#include <type_traits>

#include "qz/advanced.h"
#include "qz/basic.h"
#include "qz/other.h"

namespace qz::toolkit {

using DeviceHandle = ::DeviceHandle;
constexpr DeviceHandle kNoDevice = QZ_NO_DEVICE;
constexpr int kModelNameSize = QZ_MODEL_NAME_SIZE;

inline constexpr char kBasicLibraryFile[] = "libQZ_BASIC.so";
inline constexpr char kOtherLibraryFile[] = "libQZ_OTHER.so";
inline constexpr char kAdvancedLibraryFile[] = "libQZ_ADVANCED.so";

// libQZ_BASIC.so
using FindQZDeviceFn = decltype(&::FindQZDevice);
using FindHidDeviceFn = decltype(&::FindHidDevice);
using CloseDeviceFn = decltype(&::CloseDevice);
using SendCmdFn = decltype(&::SendCmd);

// libQZ_OTHER.so. RegisterNotify arranges for the callback to run, on a thread of the
// library, with every device-change event (its code and broadcast record); the record is
// valid during the call only.
using DeviceEventCallback = ::QZNotifyCallback;
using RegisterNotifyFn = decltype(&::RegisterNotify);
using UnRegisterNotifyFn = decltype(&::UnRegisterNotify);
using QZDeviceChangeFn = decltype(&::QZDeviceChange);

// libQZ_ADVANCED.so
using EnablePCAPScanFn = decltype(&::EnablePCAPScan);

// Binds an export by name with the shape its header declares; nullptr when the library is
// missing or lacks it. loader is a LibraryLoader.
#define QZ_BIND_EXPORT(loader, library, name) \
  ((library) ? reinterpret_cast<decltype(&::name)>((loader).symbol((library), #name)) : nullptr)

// Device-change event codes and the decision codes of QZDeviceChange.
constexpr uint32_t kDeviceArrival = 0x8000;
constexpr uint32_t kDeviceRemoveComplete = 0x8004;
constexpr int32_t kChangeRemoved = 0;
constexpr int32_t kChangeArrived = 1;

}  // namespace qz::toolkit
