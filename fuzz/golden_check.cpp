// qztool's golden sample checks against the library's readers: whatever a check accepts,
// the reader takes with the same pin counts, texts and values. The first byte chooses the
// format: even a diagnostic file (the rest of the input), odd a product file whose pin
// counts (1 to 16 each) are the next two bytes.
#include <algorithm>
#include <vector>

#include "file_checks.h"
#include "internal.h"
#include "memory_stream.h"

namespace {

void diagnostic(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qztool::DiagnosticGolden checked;
  std::string why;
  if (!qztool::checkDiagnosticGolden(text, &checked, &why)) {
    if (why.empty()) abort();
    return;
  }
  MemoryStream in(data, size);
  if (!in.get()) return;
  TestRecord rec = {};
  const int32_t result = qz::other::readDiagnoseGolden(in.get(), &rec);
  const size_t n = checked.values.size();
  const bool same = result == 1 && (rec.flags & QZ_TEST_GOLDEN_LOADED) && rec.golden.mutualValues &&
                    rec.fwInfo.sensorPinNumber == checked.sensors && rec.fwInfo.driverPinNumber == checked.drivers &&
                    n == size_t(checked.sensors) * size_t(checked.drivers - 1) &&
                    rec.golden.mutualValueCount == checked.sensors * checked.drivers &&
                    std::equal(checked.values.begin(), checked.values.end(), rec.golden.mutualValues) &&
                    checked.masterVersion == rec.fwVersion.masterVersion &&
                    (!checked.hasSlave || checked.slaveVersion == rec.fwVersion.slaveVersion[0]);
  free(rec.golden.mutualValues);
  if (!same) abort();
}

void product(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const int s = data[0] % 16 + 1, d = data[1] % 16 + 1;
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  qztool::ProductGolden checked;
  std::string why;
  if (!qztool::checkProductGolden(text, long(s) * d, &checked, &why)) {
    if (why.empty()) abort();
    return;
  }
  MemoryStream in(data + 2, size - 2);
  if (!in.get()) return;
  std::vector<uint16_t> values(size_t(s) * d, 0xA5A5);
  TestRecord rec = {};
  rec.fwInfo.sensorPinNumber = s;
  rec.fwInfo.driverPinNumber = d;
  rec.golden.mutualValues = values.data();
  qz::other::readProductGolden(in.get(), &rec);
  if (rec.goldenHeaderNumber != checked.header || checked.values != values) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] % 2 == 0)
    diagnostic(data + 1, size - 1);
  else
    product(data + 1, size - 1);
  return 0;
}
