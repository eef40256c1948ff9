// qztool's checks of its input files, on the bytes read once. Each check refuses what the
// data files library would read silently as something else (a missing value as 0, a second
// table instead of the first, a table shifted by a stray comma), says where with the line,
// and returns the values it found: the caller compares them with what the library reads
// from the same bytes, so the check and the use cannot disagree.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qztool {

// Where a parameter file came from, when qztool saved it: its third line
// "Model:,<model>,Family:,<family>". The data files library's reader takes the two lists
// and never reads further, so other tools read the file as before.
struct ParameterOrigin {
  std::string model, family;  // both empty when the file does not say
};
std::string originLine(const ParameterOrigin& o);  // without its line end

struct ParameterFile {
  std::vector<uint8_t> ap, boot;
  ParameterOrigin origin;
};

// A parameter file holds exactly apLength values on line 1 and bootLength on line 2, each
// a decimal byte, then at most the origin line and empty lines.
bool checkParameterText(std::string_view text, int apLength, int bootLength, ParameterFile* out, std::string* why);

struct DiagnosticGolden {
  int sensors = 0, drivers = 0;
  std::string masterVersion, slaveVersion;  // as the library keeps them (49 bytes at most)
  bool hasSlave = false;
  std::vector<uint16_t> values;  // sensors x (drivers - 1), row by row
};

// The keys before a single "[Golden Sample]" line (pin counts 1 to 255), then S + 1 rows of
// D comma-ended items with the labels in place and values of 16 bits, then nothing but
// empty lines.
bool checkDiagnosticGolden(std::string_view text, DiagnosticGolden* out, std::string* why);

struct ProductGolden {
  int32_t header = 0;
  std::vector<uint16_t> values;
};

// The header number, then exactly `count` values of 16 bits.
bool checkProductGolden(std::string_view text, long count, ProductGolden* out, std::string* why);

}  // namespace qztool
