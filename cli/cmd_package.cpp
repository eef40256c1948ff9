// qztool package verify FILE: a firmware package's blocks, lengths and checks.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "input_files.h"
#include "output.h"
#include "qz/other.h"
#include "qztool.h"

namespace qztool {
namespace {

// Far more than any controller's flash; a larger file is no package.
constexpr size_t kMaxPackage = 64u << 20;

// The verdict, as text on stdout and stderr or as one JSON object on stdout.
int verdict(const std::string& file, bool json, const std::string& why, const Json& blocks) {
  // Checks a firmware package file without touching a controller. verify reads the file once under
  // a size cap, hands a private copy of those bytes to the library's LoadQZFFile, then walks the
  // loaded block chain to report each block's data length. Every outcome ends in verdict, where an
  // empty reason means sound and any other text is why the file is not. In JSON mode the object is
  // printed for a sound and an unsound file alike, and a failed print ends with kFailure.
  // addPackageCommand wires this behind `package verify`.
  if (json && !printJson({{"schema", 1},
                          {"file", utf8Text(file)},
                          {"sound", why.empty()},
                          {"reason", why.empty() ? Json(nullptr) : Json(why)},
                          {"blocks", blocks}}))
    return kFailure;
  // A reason goes to stderr even after the JSON object, and the exit code is kBadFile.
  if (!why.empty()) {
    fprintf(stderr, "qztool package verify: %s %s\n", terminalText(file).c_str(), why.c_str());
    return kBadFile;
  }
  // JSON mode has already printed its object, so only text mode prints the sound line.
  if (!json) printf("%s: sound\n", terminalText(file).c_str());
  return kOk;
}

int verify(const std::string& file, bool json) {
  std::string bytes, why;
  bool larger = false;
  // A file that cannot be read is reported like an unsound one, with an empty block list.
  if (!readInputOnce(file, kMaxPackage, &bytes, &larger, &why)) return verdict(file, json, why, Json::array());
  // readInputOnce stops at the cap and sets larger; the message shows the cap in MB: (64 << 20) >>
  // 20 is 64.
  if (larger)
    return verdict(file, json, "is larger than " + std::to_string(kMaxPackage >> 20) +
                   " MB, so it is not a sound firmware package", Json::array());
  // The library reads two blocks when the name ends with .qzc: the copy keeps the ending.
  std::string suffix;
  const size_t dot = file.rfind('.');
  // The ending counts only when no '/' follows the dot and it is at most 8 characters with the
  // dot: "fw/pack.qzc" gives ".qzc", while "dir.v2/pack" gives none.
  if (dot != std::string::npos && file.find('/', dot) == std::string::npos && file.size() - dot <= 8)
    suffix = file.substr(dot);
  // The library reads a copy of the bytes already read and size-checked, so a pipe that can be
  // read only once still reaches it.
  PrivateCopy copy;
  if (!copy.create(bytes, suffix, &why)) return verdict(file, json, why, Json::array());
  FirmwarePackage p{};
  if (!LoadQZFFile(copy.path().c_str(), &p)) {
    ReleaseQZFFile(&p);
    return verdict(file, json, "is not a sound firmware package (a block's magic or check is wrong, or it ends "
                   "early); do not write it to a controller", Json::array());
  }
  Json blocks = Json::array();
  int n = 0;
  // The first block lives in p itself; further blocks follow the next links until null, with n
  // counting them from 1.
  for (const FirmwarePackage* b = &p; b; b = b->next) {
    // The data length is header bytes 8 to 11, little-endian: bytes 00 10 00 00 give 4096.
    const uint32_t len = uint32_t(b->header[8]) | uint32_t(b->header[9]) << 8 | uint32_t(b->header[10]) << 16 |
                         uint32_t(b->header[11]) << 24;
    ++n;
    if (json)
      blocks.push_back({{"index", n}, {"dataBytes", len}});
    else
      printf("block %d: %u data bytes, checks good\n", n, len);
  }
  ReleaseQZFFile(&p);
  return verdict(file, json, "", blocks);
}

}  // namespace

// require_subcommand(1) makes a bare `package` an error. The callback reads file and json through
// the stored pointers after parsing has filled them.
void addPackageCommand(CLI::App& app, int* exitCode) {
  auto* pkg = app.add_subcommand("package", "Firmware package files");
  pkg->require_subcommand(1);
  auto* file = optionStorage<std::string>();
  auto* json = optionStorage<bool>(false);
  auto* verify = pkg->add_subcommand("verify", "Check a package's blocks: magic, lengths and both checks (two blocks for .qzc)");
  verify->add_option("FILE", *file, "package file (a pipe is read once)")->required();
  verify->add_flag("--json", *json, "print one JSON object, also for a package that is not sound (schema in "
                   "cli/README.md)");
  verify->footer("Exit 0: sound; 6: not sound, or it cannot be read.\n");
  verify->callback([file, json, exitCode] { *exitCode = ::qztool::verify(*file, *json); });
}

}  // namespace qztool
