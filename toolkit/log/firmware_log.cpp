/*
 * Writes the controller's firmware information log as a CSV. run() takes the controller locks,
 * stops the panel scan and collects identity, flags, panel data, pin counts, baseline and
 * parameter list through library functions it binds afresh for each run; it then opens the file
 * and writes the header and parameter sections. After that, each host tick advances st_.logStep
 * through the data phase until the step reaches 36 or is forced to 65535, where finish() restores
 * the controller and closes the file. Failures before the file opens go through fail(), which
 * restarts a stopped scan. SystemEnvironment supplies the directories, OS name and time from the
 * running process.
 */
#include "log/firmware_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/texts.h"

namespace qz::toolkit::log {

namespace {

// The format attribute lets the compiler check each call's arguments against its format string.
std::string printf_(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a stack buffer first and only allocates when the text needs more. For a
// 300-character result, n is 300, so a string of 301 bytes is filled by a second pass and trimmed
// back to 300. The second pass needs a fresh va_start because the first vsnprintf consumed the
// argument list.
std::string printf_(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // A negative count is an encoding error and yields an empty string.
  if (n < 0) return {};
  if (size_t(n) < sizeof buf) return std::string(buf, size_t(n));
  std::string out(size_t(n) + 1, '\0');
  va_start(ap, fmt);
  vsnprintf(out.data(), out.size(), fmt, ap);
  va_end(ap);
  out.resize(size_t(n));
  return out;
}

// A fixed-size text field up to its first zero byte, never past its capacity.
template <size_t N>
std::string field(const char (&s)[N]) {
  // strnlen stops at N, so a 40-byte field with no zero byte still gives exactly 40 characters.
  return std::string(s, strnlen(s, N));
}

// Column labels of one block: every fifth column carries its number.
void appendLabels(std::string& out, int count) {
  // Starts at 1 and writes count-1 labels: count 7 gives ", , , , 5, , ".
  for (int j = 1; j < count; ++j) out += j % 5 == 0 ? printf_("%d, ", j) : std::string(", ");
}

// Creates every prefix that ends before a '/', then the whole path. Starting at 1 skips the empty
// prefix of an absolute path: "/home/a/" makes "/home", "/home/a", then "/home/a/" again. A
// directory that already exists counts as success, and any other mkdir error stops the walk.
bool makeDirectories(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      std::string part = dir.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}


}  // namespace

// Keeps the model name a single file name in the chosen directory: "AB/12" becomes "AB_12", and
// control characters and DEL are also replaced.
std::string fileNameFromModel(const std::string& model) {
  std::string out = model;
  for (char& c : out)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  return out;
}

// ---- Environment -----------------------------------------------------------------------

std::string prettyNameFrom(const char* path) {
  // A missing file yields an empty name, as does a file without a PRETTY_NAME line.
  FILE* f = fopen(path, "r");
  if (!f) return {};
  char line[512];
  std::string name;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "PRETTY_NAME=", 12) != 0) continue;
    // Takes the first PRETTY_NAME line only, drops its line ending, then strips one pair of
    // matching quotes.
    name = line + 12;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
      name = name.substr(1, name.size() - 2);
    break;
  }
  fclose(f);
  return name;
}

// The program directory is kept only when it is a directory owned by the given user. For /usr/bin
// owned by uid 0 and a run as uid 1000, the data directory is returned.
std::string logDirectoryFor(const std::string& programDir, uid_t user, const std::string& dataDir) {
  struct stat st {};
  if (stat(programDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user) return programDir;
  return dataDir;
}

std::string SystemEnvironment::programDirectory() {
  char buf[4096];
  // readlink does not add a terminating zero, so only the n bytes it returned are used. On failure
  // the directory stays "./".
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string dir = "./";
  if (n > 0) {
    std::string path(buf, size_t(n));
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) dir = path.substr(0, slash + 1);
  }
  // An installed program (/usr/bin) never writes beside itself, also when root runs it.
  return logDirectoryFor(dir, geteuid(), dataDirectory());
}

std::string SystemEnvironment::dataDirectory() {
  // XDG_DATA_HOME counts only when it is an absolute path; otherwise HOME is used, and "." when
  // HOME is empty too.
  const char* xdg = getenv("XDG_DATA_HOME");
  std::string base;
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = getenv("HOME");
    base = std::string(home && *home ? home : ".") + "/.local/share";
  }
  return base + "/Tarvanel ToolKit/";
}

std::string SystemEnvironment::osName() {
  std::string name = prettyNameFrom("/etc/os-release");
  // /usr/lib/os-release is read only when /etc/os-release gives no name.
  return name.empty() ? prettyNameFrom("/usr/lib/os-release") : name;
}

std::tm SystemEnvironment::localTime() {
  time_t now = time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's struct instead of a shared static one.
  localtime_r(&now, &tm);
  return tm;
}

// ---- Command ---------------------------------------------------------------------------

FirmwareLog::~FirmwareLog() { freeBuffers(); }

// Closing a file here while the outcome is still Running marks the run Failed, so a run cut short
// never reports as running or written.
void FirmwareLog::freeBuffers() {
  if (file_) {
    file_->close();
    file_.reset();
    if (outcome_ == Outcome::Running) outcome_ = Outcome::Failed;
  }
  st_.parameterData = {};
  st_.savedBaseline = {};
  st_.mutualValues = {};
  st_.sectorValues = {};
  st_.totalDriveValues = {};
  // These pointers pointed into the vectors just emptied, so they are cleared with them.
  st_.rawBuffer.mutualValues = st_.rawBuffer.sectorValues = st_.rawBuffer.totalDriveValues = nullptr;
  // Clearing the functions forces the next run to bind them again before any call.
  fn_ = {};  // the controller library goes with the clean-up
  locks_.release();
}

// Returns true only when the HID finder exists and every advanced-library function is bound.
// GetDeviceType and GetQZDriverVersion are optional, and writeHeader checks them before each use.
bool FirmwareLog::bind(LogHost& host) {
  void* basic = host.basicLibrary();
  void* adv = host.advancedLibrary();
  fn_.GetDeviceType = QZ_BIND_EXPORT(host, basic, GetDeviceType);
  fn_.GetQZDriverVersion = QZ_BIND_EXPORT(host, basic, GetQZDriverVersion);
  fn_.GetFWVersion = QZ_BIND_EXPORT(host, adv, GetFWVersion);
  fn_.GetParaList = QZ_BIND_EXPORT(host, adv, GetParaList);
  fn_.GetRawCount = QZ_BIND_EXPORT(host, adv, GetRawCount);
  fn_.GetBaseLine = QZ_BIND_EXPORT(host, adv, GetBaseLine);
  fn_.GetModeDiff = QZ_BIND_EXPORT(host, adv, GetModeDiff);
  fn_.GetStateFlag = QZ_BIND_EXPORT(host, adv, GetStateFlag);
  fn_.GetFeatureFlag = QZ_BIND_EXPORT(host, adv, GetFeatureFlag);
  fn_.GetPanelInfo = QZ_BIND_EXPORT(host, adv, GetPanelInfo);
  fn_.GetPanelSizeInfo = QZ_BIND_EXPORT(host, adv, GetPanelSizeInfo);
  fn_.GetCoverLensInfo = QZ_BIND_EXPORT(host, adv, GetCoverLensInfo);
  fn_.GetParaListInfo = QZ_BIND_EXPORT(host, adv, GetParaListInfo);
  fn_.GetRawCountBufferSize = QZ_BIND_EXPORT(host, adv, GetRawCountBufferSize);
  fn_.GetPinNumber = QZ_BIND_EXPORT(host, adv, GetPinNumber);
  fn_.EnablePCAPScan = QZ_BIND_EXPORT(host, adv, EnablePCAPScan);
  fn_.EnableDiagMode = QZ_BIND_EXPORT(host, adv, EnableDiagMode);
  return host.findHidDevice() && fn_.GetFWVersion && fn_.GetParaList && fn_.GetRawCount &&
         fn_.GetBaseLine && fn_.GetModeDiff && fn_.GetStateFlag && fn_.GetFeatureFlag &&
         fn_.GetPanelInfo && fn_.GetPanelSizeInfo && fn_.GetCoverLensInfo && fn_.GetParaListInfo &&
         fn_.GetRawCountBufferSize && fn_.GetPinNumber && fn_.EnablePCAPScan && fn_.EnableDiagMode;
}

// The packet is both request and reply buffer, so after a true return the caller reads the reply
// bytes from the same array. Fails without a sender or a device, or when the sender returns 0.
bool FirmwareLog::send(LogHost& host, uint8_t packet[5]) {
  SendCmdFn sendCmd = host.sendCmd();
  return sendCmd && host.device() != kNoDevice && sendCmd(host.device(), packet, packet) != 0;
}

void FirmwareLog::run(LogHost& host) {
  // A second run over the same file would interleave two logs.
  if (writing()) {
    host.showError(kBusy, kBusyCaption);
    return;
  }
  // Held until the clean-up frees the buffers, over every timer tick of the run.
  std::string held;
  // On failure, the text the lock call filled into held becomes the run's message and the error
  // box.
  if (!locks_.acquire(qz::desktop::controllerCandidates(true, true), kLockWaitMs, &held)) {
    message_ = held;
    outcome_ = Outcome::Failed;
    host.showError(held, kBusyCaption);
    return;
  }
  // Per-run results are reset here; hoppingModeCount and frequencyCount are left from the previous
  // run.
  outcome_ = Outcome::Running;
  path_.clear();
  message_.clear();
  fallback_ = false;
  endedEarly_ = false;
  scanStopped_ = false;

  host.setBusy(true);
  // 255 marks a value not read; writeHeader leaves out each row still at 255.
  st_.abnormalLevel = st_.hoppingMode = st_.abnormalScanHoppingMode = 255;
  DeviceHandle& device = host.device();
  // device refers to the host's handle, so this assignment makes the monitor's device the one
  // every later call uses.
  if (host.monitorDevice() != kNoDevice) {
    device = host.monitorDevice();
  } else if (device != kNoDevice) {
    // A HID controller an earlier command left open; the run opens its own.
    if (host.closeDevice()) host.closeDevice()(device);
    // Without a monitor device, the old handle is dropped so collect() finds the controller
    // itself.
    device = kNoDevice;
  }
  host.loadAdvancedLibrary();

  // A nonzero code reports that failure; openFile() calls fail() itself, so run() just returns.
  int code = collect(host);
  if (code != 0) {
    fail(host, code, messageText(code));
    return;
  }
  if (!openFile(host)) return;
  writeHeader(host);
}

// The order matters: the scan is stopped before the reads, and scanStopped_ is set right after so
// that any later failure code lets fail() restart it.
int FirmwareLog::collect(LogHost& host) {
  if (!host.basicLibrary() || !host.advancedLibrary()) return kCodeNoLibrary;
  if (!bind(host)) return kCodeNoFunction;
  DeviceHandle& device = host.device();
  if (host.monitorDevice() == kNoDevice && !host.findHidDevice()(&device, host.modelName()))
    return kCodeNoDevice;
  if (!fn_.GetStateFlag(device, st_.stateFlags)) return kCodeStateFlag;
  if (!fn_.GetFeatureFlag(device, st_.featureFlags)) return kCodeFeatureFlag;
  if (!fn_.EnablePCAPScan(device, 0)) return kCodeDisableScan;
  scanStopped_ = true;
  if (!fn_.GetFWVersion(device, &st_.firmwareIdentity)) return kCodeVersion;
  if (!fn_.GetParaListInfo(device, &st_.parameterListInfo)) return kCodeParaListInfo;
  if (!fn_.GetPanelInfo(device, &st_.panelInfo)) return kCodePanelInfo;
  if (!fn_.GetPanelSizeInfo(device, st_.panelInfo.panelSizeCode, st_.panelSizeText)) return kCodePanelSize;
  if (!fn_.GetCoverLensInfo(device, st_.panelInfo.coverLensCode, st_.coverLensText)) return kCodeCoverLens;
  if (!fn_.GetRawCountBufferSize(device, &st_.rawBuffer)) return kCodeBufferSize;
  if (!fn_.GetPinNumber(device, &st_.pinCounts)) return kCodePinNumber;

  // Sizes, buffers and window.
  const ParaListInfo& pl = st_.parameterListInfo;
  const size_t parameterSize = ops::parameterImageSize(pl);
  RawCountBuffer& rb = st_.rawBuffer;
  // A zero or negative count gives an empty vector and a null pointer for the library.
  auto allocate = [](std::vector<uint16_t>& v, int32_t count) -> uint16_t* {
    v.assign(count > 0 ? size_t(count) : 0, 0);
    return v.empty() ? nullptr : v.data();
  };
  rb.mutualValues = allocate(st_.mutualValues, rb.mutualValueCount);
  rb.sectorValues = allocate(st_.sectorValues, rb.sectorValueCount);
  rb.totalDriveValues = allocate(st_.totalDriveValues, rb.totalDriveValueCount);
  // The baseline is kept in the table's shape, R rows of C values: counts that leave a block
  // out (sector values by the data flags) must not cost the columns after it their baseline.
  const PinNumberInfo& pc = st_.pinCounts;
  // With 10 sensors, 20 drivers, 2 sectors and a total column, this is 10 * 23 = 230, matching the
  // r * c + j index writeRawTable uses. The max also covers arrays larger than the table.
  const size_t tableValues = size_t(pc.sensorCount) *
                             (size_t(pc.driverCount) + pc.sectorCount + (rb.totalDriveValueCount > 0 ? 1 : 0));
  st_.savedBaseline.assign(
      std::max(st_.mutualValues.size() + st_.sectorValues.size() + st_.totalDriveValues.size(), tableValues), 0);
  // The wait window appears before the baseline and parameter reads, which follow.
  itemText_ = kStr605;
  host.showLogWindow(itemText_);

  if (!fn_.GetBaseLine(device, &st_.pinCounts, &rb)) return kCodeBaseLine;
  // A zero-sized parameter image is reported as a parameter-list-info failure.
  if (parameterSize == 0) return kCodeParaListInfo;
  st_.parameterData.assign(parameterSize, 0);
  if (!fn_.GetParaList(device, &st_.parameterListInfo, st_.parameterData.data())) return kCodeParaList;
  // The probe is optional: failed queries leave the 255 markers and the counts kept from earlier
  // runs.
  probe(host);
  return 0;
}

void FirmwareLog::probe(LogHost& host) {
  uint8_t p[5] = {0xF5, 0x00, 0x0F, 0x00, 0x00};
  if (send(host, p)) st_.hoppingMode = p[4];
  // The further queries depend on feature flag bits; without bit 0x02 of byte 0, hoppingModeCount
  // and frequencyCount keep their earlier values.
  if (!(st_.featureFlags[0] & 0x02)) return;
  uint8_t t[5] = {0xF5, 0x00, 0x04, 0x00, 0x00};
  if (send(host, t)) {
    st_.hoppingModeCount = t[2];
    st_.frequencyCount = t[4];
  }
  if (st_.featureFlags[3] & 0x20) {
    uint8_t a[5] = {0xF5, 0x00, 0x0E, 0x00, 0x00};
    if (send(host, a)) st_.abnormalScanHoppingMode = a[4];
  }
  if (st_.featureFlags[0] & 0x80) {
    uint8_t l[5] = {0xF6, 0x06, 0x01, 0x00, 0x00};
    // The level is taken only when reply bytes 1 and 2 are not 0xFF.
    if (send(host, l) && l[1] != 0xFF && l[2] != 0xFF) st_.abnormalLevel = l[4];
  }
}

// A code of 0 marks a text-only failure, such as the file not opening, shown with the text itself;
// other codes go through the host's command message table. The window is hidden and the scan
// restarted before the error appears.
void FirmwareLog::fail(LogHost& host, int code, const std::string& text) {
  host.hideLogWindow();
  // The collection stopped the scanning; a failed run must not leave the panel dead.
  if (scanStopped_ && fn_.EnablePCAPScan) fn_.EnablePCAPScan(host.device(), 1);
  scanStopped_ = false;
  if (code != 0)
    host.showCommandError(code, code);
  else
    host.showError(text, text);
  message_ = text;
  outcome_ = Outcome::Failed;
  host.cleanUpCommand();
  host.setBusy(false);
}

// Append mode lets repeated runs add to one file; writeHeader starts each run with a blank line.
// When the program directory refuses the file, the data directory is created and tried next.
bool FirmwareLog::openFile(LogHost& host) {
  std::string name = fileNameFromModel(ops::modelNameText(host.modelName(), kModelNameSize)) + kFileSuffix;
  path_ = env_.programDirectory() + name;
  FILE* f = qz::text::open(path_.c_str(), "a");
  if (!f) {
    std::string dir = env_.dataDirectory();
    std::string other = dir + name;
    if (makeDirectories(dir)) f = qz::text::open(other.c_str(), "a");
    if (f) {
      path_ = other;
      fallback_ = true;
    } else {
      std::string failed = path_;
      path_.clear();
      // path_ is cleared, so filePath() is empty after this failure, while the message names both
      // paths tried.
      fail(host, 0, "Cannot write the log file " + failed + " nor " + other + ".");
      return false;
    }
  }
  file_ = std::make_unique<qz::text::Writer>(f);
  return true;
}

void FirmwareLog::put(const std::string& s) {
  // Without an open file, output is dropped.
  if (file_) file_->put(s.data(), s.size());
}

void FirmwareLog::writeHeader(LogHost& host) {
  DeviceHandle device = host.device();
  std::tm tm = env_.localTime();
  put(printf_("\nWrite Log Time : %d/%02d/%02d %02d:%02d:%02d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
              tm.tm_hour, tm.tm_min, tm.tm_sec));
  std::string os = env_.osName();
  if (!os.empty()) put("\nOS Version : " + os + "\n");
  put(std::string("\nApplication Version : ") + ops::versionText() + "\n");

  uint8_t ef[5] = {0xEF, 0x00, 0x00, 0x00, 0x00};
  if (send(host, ef)) {
    static const char* const kInterfaces[4] = {"USB", "RS232 / UART", "I2C", "SPI"};
    // The interface comes from bits 4-5 of state flag byte 1; the mask keeps the index inside the
    // four entries. "(Auto Detect)" is added when either top bit of reply byte 2 is set.
    put(printf_("\r\nDevice Interface : %s%s\n", kInterfaces[(st_.stateFlags[1] >> 4) & 3],
                (ef[2] & 0xC0) ? " (Auto Detect)" : ""));
  }

  // type stays 0 when GetDeviceType is missing or fails. Types 1 and 4 are written directly; types
  // 2 and 3 need a driver version read first.
  int32_t type = 0;
  if (fn_.GetDeviceType) fn_.GetDeviceType(device, &type);
  if (type == 1) {
    put("\nHost Interface : USB (Hid Driver)\n");
  } else if (type == 4) {
    put("\nHost Interface : RS232 (Com Port)\n");
  } else if (fn_.GetQZDriverVersion && fn_.GetQZDriverVersion(device, st_.driverVersion)) {
    if (type == 2) put("\nHost Interface : USB");
    if (type == 3) put("\nHost Interface : RS232");
    put(printf_(" (Tarvanel Driver : %d.%d.%d)\n", st_.driverVersion[0], st_.driverVersion[1],
                st_.driverVersion[2]));
  }

  const FWVersionInfo& id = st_.firmwareIdentity;
  // A slave count above zero labels the first version as the master. The loop stops at
  // QZ_MAX_SLAVES to stay inside slaveVersion.
  put((id.slaveCount > 0 ? "\r\nMaster   Version : " : "\r\nFirmware Version : ") + field(id.masterVersion) + "\n");
  for (int k = 1; k <= id.slaveCount && k <= QZ_MAX_SLAVES; ++k)
    put(printf_("Slave %d  Version : ", k) + field(id.slaveVersion[k - 1]) + "\n");
  put("\nPanel Information : " + field(st_.panelSizeText) + "\nCover Lens : " + field(st_.coverLensText) + "\n");
  const uint8_t* sf = st_.stateFlags;
  put(printf_("\r\nKRXM_FLAG = 0x%02X\tKRXM_STAT = 0x%02X\tKRXM_STAT2 = 0x%02X\tKRXM_DIAG = 0x%02X\t\n", sf[0], sf[1],
              sf[2], sf[3]));
  const uint8_t* ff = st_.featureFlags;
  put(printf_("\nFeature Flag1 = 0x%02X\tFeature Flag2 = 0x%02X\tFeature Flag3 = 0x%02X\tFeature Flag4 = 0x%02X\t\n",
              ff[0], ff[1], ff[2], ff[3]));
  if (st_.hoppingMode != 255) put(printf_("\r\nFrequence Hopping mode = 0x%02X\n", st_.hoppingMode));
  if (st_.abnormalScanHoppingMode != 255)
    put(printf_("\nAbnormal Scan Frequence Hopping mode = 0x%02X\n", st_.abnormalScanHoppingMode));
  if (st_.abnormalLevel != 255) put(printf_("\nAbnormal Level = %d\n", st_.abnormalLevel));
  writeParameterSections();

  // The header ends the synchronous part; from here each tick runs one onTimer step, starting with
  // the baseline.
  st_.logStep = 0;
  host.startTicks(kTickPeriodMs);
}

// The sections lie back to back in parameterData in the order AP, boot, debug, then slaves. Each
// is written only when its length is nonzero and its bit in pl.sections is set. With AP 64, boot
// 32 and debug 16, boot starts at 64, debug at 96 and the slaves at 112.
void FirmwareLog::writeParameterSections() {
  const ParaListInfo& pl = st_.parameterListInfo;
  const std::vector<uint8_t>& data = st_.parameterData;
  auto section = [&](const std::string& title, size_t start, size_t length) {
    put(title);
    for (size_t off = 0; off < length; off += 16) {
      std::string row = "\n";
      // A short last row shows only the section's own bytes.
      for (size_t i = 0; i < 16 && off + i < length; ++i) {
        size_t at = start + off + i;
        // Sixteen bytes per row: a 20-byte section gives a row of 16 and a row of 4. Offsets past
        // the data print as 0.
        row += printf_("0x%02X, ", at < data.size() ? data[at] : 0);
      }
      put(row);
    }
    put("\n");
  };
  if (pl.apLength > 0 && (pl.sections & 0x80)) section("\r\nAP Parameter :\n", 0, pl.apLength);
  if (pl.bootLength > 0 && (pl.sections & 0x40)) section("\nBoot Parameter :\n", pl.apLength, pl.bootLength);
  if (pl.debugLength > 0 && (pl.sections & 0x20))
    section("\nDebug Parameter :\n", size_t(pl.apLength) + pl.bootLength, pl.debugLength);
  size_t slaveStart = size_t(pl.apLength) + pl.bootLength + pl.debugLength;
  static const uint8_t kSlaveBits[QZ_MAX_SLAVES] = {0x08, 0x04, 0x02, 0x01};
  for (int k = 1; k <= st_.firmwareIdentity.slaveCount && k <= QZ_MAX_SLAVES; ++k) {
    if (pl.slaveLength == 0 || !(pl.sections & kSlaveBits[k - 1])) continue;
    section(printf_("\nSlave%d Parameter :\n", k), slaveStart, pl.slaveLength);
    // slaveStart moves only past slaves that are written.
    slaveStart += pl.slaveLength;
  }
}

// ---- Data phase ------------------------------------------------------------------------

uint16_t FirmwareLog::value(int r, int j) const {
  // Values the arrays do not hold (counts that do not match the pin counts) read as 0.
  const PinNumberInfo& pc = st_.pinCounts;
  // Columns 0..x-1 read mutual values at r*x+j, the next y read sector values at r*y+(j-x), and
  // any later column reads the row's total drive value. With x 20 and y 2, column 21 reads sector
  // value r*2+1 and column 22 reads total value r.
  const int x = pc.driverCount, y = pc.sectorCount;
  size_t at;
  const std::vector<uint16_t>* v;
  if (j < x) {
    v = &st_.mutualValues, at = size_t(r) * x + j;
  } else if (j < x + y) {
    v = &st_.sectorValues, at = size_t(r) * y + (j - x);
  } else {
    v = &st_.totalDriveValues, at = size_t(r);
  }
  return at < v->size() ? (*v)[at] : 0;
}

// Three forms: storeBaseline records each value into savedBaseline at r*c+j; steps 1-3 print mode
// differences; later steps print raw counts plus a second block of differences from the stored
// baseline.
void FirmwareLog::writeRawTable(bool storeBaseline) {
  const PinNumberInfo& pc = st_.pinCounts;
  const int rows = pc.sensorCount, x = pc.driverCount, y = pc.sectorCount;
  const bool total = st_.rawBuffer.totalDriveValueCount > 0;
  const int c = x + y + (total ? 1 : 0);
  const int s = st_.logStep;
  const bool rawForm = !storeBaseline && s > 3;
  const bool diffForm = !storeBaseline && !rawForm;
  const bool reversed = st_.featureFlags[1] & 0x01;

  // Steps 4-8 are numbered 1-5; from step 9 the number is s % 3, so step 10 gives 1 and step 11
  // gives 2.
  if (rawForm) put(printf_("\nRaw Count %d :\n", s < 9 ? s - 3 : s % 3));
  std::string labels;
  appendLabels(labels, x);
  labels += "Sector, ";
  appendLabels(labels, y);
  std::string header = "index, " + labels;
  if (rawForm) header += (total ? ",,index, " : ",index, ") + labels;
  put(header + "\n");

  for (int r = 0; r < rows; ++r) {
    std::string row = "\n";
    for (int j = 0; j < c; ++j) {
      uint16_t v = value(r, j);
      size_t at = size_t(r) * c + j;
      if (storeBaseline) {
        if (at < st_.savedBaseline.size()) st_.savedBaseline[at] = v;
        row += printf_("%d, ", v);
      } else if (diffForm) {
        // Values above 32768 print as negative 16-bit numbers: 65535 prints as -1.
        row += printf_("%d, ", v > 32768 ? int(v) - 65536 : int(v));
      } else {
        row += printf_("%d, ", v);
      }
    }
    if (rawForm) {
      row += ", ";
      for (int j = 0; j < c; ++j) {
        size_t at = size_t(r) * c + j;
        int base = at < st_.savedBaseline.size() ? st_.savedBaseline[at] : 0;
        int v = value(r, j);
        // Bit 0x01 of feature byte 1 reverses the sign. The difference is folded into the 16-bit
        // range: base 100 and value 65500 give 65400, which prints as -136.
        int d = reversed ? base - v : v - base;
        if (d > 32768) d -= 65536;
        if (d < -32768) d += 65536;
        row += printf_("%d, ", d);
      }
    }
    put(row);
  }
  put("\n");
}

void FirmwareLog::onTimer(LogHost& host) {
  // freeBuffers() closed the file, so the ticks are stopped without another step.
  if (!writing()) {  // the run was cut short by a clean-up
    host.stopTicks();
    return;
  }
  int32_t& s = st_.logStep;
  DeviceHandle device = host.device();
  if (s == 0) {
    put("\r\nBase Line :\n");
    writeRawTable(true);
    s = 1;
  } else if (s >= 1 && s <= 3) {
    // Differences are read only for steps below hoppingModeCount: with 3 modes, steps 1 and 2
    // write tables and step 3 only advances.
    if (s < st_.hoppingModeCount && fn_.GetModeDiff(device, &st_.pinCounts, &st_.rawBuffer, s)) {
      put(printf_("\r\nFrequence Hopping Mode Diff %d :\n", s));
      writeRawTable(false);
    }
    ++s;
    // Step 4 turns diagnostic mode on and restarts the scan; a failed restart ends the phase
    // through 65535.
    if (s == 4) {
      fn_.EnableDiagMode(device, 1);
      if (!fn_.EnablePCAPScan(device, 1)) {
        host.showCommandError(kCodeEnableScan, kCodeEnableScan);
        message_ = messageText(kCodeEnableScan);
        endedEarly_ = true;
        s = 65535;
      }
    }
  } else if (s >= 4 && s <= 8) {
    rawCountStep(host);
  } else if (s >= 9 && s <= 35) {
    // Steps 9, 12, ..., 33 select a hopping mode; the two steps after each read raw counts, and
    // step 35 leads to 36 and finish().
    if (s % 3 == 0)
      hoppingStep(host);
    else
      rawCountStep(host);
  }

  const bool hopping = (st_.featureFlags[1] & 0x40) && (st_.featureFlags[0] & 0x02);
  // Without both hopping feature bits, the phase ends after the five raw-count steps.
  if (s == 9 && !hopping) s = 65535;
  if (s >= 36) {
    finish(host);
    return;
  }
  itemText_ = kStr605;
  // The dot count follows s % 10: step 13 adds three "...".
  for (int i = 0; i < s % 10; ++i) itemText_ += "...";
  host.setLogText(itemText_);
}

void FirmwareLog::rawCountStep(LogHost& host) {
  // A failed read ends the phase; 65535 sends the next check in onTimer to finish().
  if (!fn_.GetRawCount(host.device(), &st_.pinCounts, &st_.rawBuffer)) {
    itemText_ = "Get Raw Count failed.";
    host.setLogText(itemText_);
    message_ = itemText_;
    endedEarly_ = true;
    st_.logStep = 65535;
    return;
  }
  writeRawTable(false);
  ++st_.logStep;
}

void FirmwareLog::hoppingStep(LogHost& host) {
  int32_t& s = st_.logStep;
  // q is the mode index and variant picks normal, minimum or maximum frequency. Step 21 gives q 1
  // and variant 1.
  const int q = (s - 9) / 9, variant = ((s - 9) % 9) / 3;
  if (q >= st_.hoppingModeCount) {
    s = 65535;
    return;
  }
  uint8_t v;
  const char* title;
  if (variant == 0) {
    // Variant 0 keeps hoppingMode's upper bits and puts q in the low two; variant 2 uses
    // (frequencyCount - 1) * 4 + q, which is 5 for 2 frequencies and q 1.
    v = uint8_t((st_.hoppingMode & ~3u) + q);
    title = "\r\nFrequence Hopping Mode %d :\n";
  } else if (variant == 1) {
    v = uint8_t(q);
    title = "\nFrequence Hopping Mode %d and use Minimum Frequence :\n";
  } else {
    v = uint8_t((st_.frequencyCount - 1) * 4 + q);
    title = "\nFrequence Hopping Mode %d and use Maximum Frequence :\n";
  }
  uint8_t p[5] = {0xF5, 0x00, 0xFF, 0x00, v};
  // A failed send or a 0xFF reply ends the phase.
  if (!send(host, p) || p[4] == 0xFF) {
    s = 65535;
    return;
  }
  put(printf_(title, q));
  ++s;
}

void FirmwareLog::finish(LogHost& host) {
  // The mode read by probe() is sent back only when both hopping feature bits allowed the hopping
  // steps.
  if ((st_.featureFlags[1] & 0x40) && (st_.featureFlags[0] & 0x02)) {
    uint8_t p[5] = {0xF5, 0x00, 0xFF, 0x00, st_.hoppingMode};
    send(host, p);
  }
  host.stopTicks();
  if (fn_.EnableDiagMode) fn_.EnableDiagMode(host.device(), 0);
  host.showLogDone();
  // close() decides the outcome, so a log counts as Written only when closing the file succeeded.
  bool ok = file_->close();
  file_.reset();
  if (!ok) {
    // Never a finished log for a file that did not take every byte.
    itemText_ = "Writing the log file " + path_ + " failed.";
    host.setLogText(itemText_);
    message_ = itemText_;
    outcome_ = Outcome::Failed;
  } else {
    // The technician needs the file's place whichever directory took it.
    itemText_ += "\nLog written to " + path_;
    host.setLogText(itemText_);
    // An earlier message, such as an early end, is kept in place of the success text.
    if (message_.empty()) message_ = itemText_;
    outcome_ = Outcome::Written;
  }
  // The same clean-up and busy reset as fail() ends every run.
  host.cleanUpCommand();
  host.setBusy(false);
}

}  // namespace qz::toolkit::log
