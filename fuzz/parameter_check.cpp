// qztool's parameter file check against the library's reader: whatever the check accepts,
// the reader reads as exactly the values the check found. The first two bytes give the
// application and boot lengths; the rest is the file.
#include <algorithm>
#include <vector>

#include "file_checks.h"
#include "internal.h"
#include "memory_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  ParaListInfo info = {};
  info.sections = 0xC0;
  info.apLength = data[0];
  info.bootLength = data[1];
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  qztool::ParameterFile checked;
  std::string why;
  if (!qztool::checkParameterText(text, info.apLength, info.bootLength, &checked, &why)) {
    if (why.empty()) abort();  // a refusal always says why
    return 0;
  }
  std::vector<uint8_t> want = checked.ap;
  want.insert(want.end(), checked.boot.begin(), checked.boot.end());
  if (want.size() != size_t(info.apLength) + info.bootLength) abort();
  std::vector<uint8_t> read(want.size() + 1, 0xA5);
  MemoryStream in(data + 2, size - 2);
  if (!in.get()) return 0;
  qz::other::loadParameters(in.get(), &info, read.data());
  if (!std::equal(want.begin(), want.end(), read.begin())) abort();
  return 0;
}
