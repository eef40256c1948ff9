#include "file_checks.h"

#include <cstdio>

namespace qztool {
namespace {

// White space as the C locale and the library's reader know it.
bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// At most 16 characters of an item for a message, bytes that are not printable as \xNN.
std::string shown(std::string_view item) {
  std::string out;
  for (size_t i = 0; i < item.size() && i < 16; ++i) {
    const unsigned char c = static_cast<unsigned char>(item[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return item.size() > 16 ? out + "..." : out;
}

std::string lineNo(size_t index) { return "line " + std::to_string(index + 1); }

// Lines without their ends: LF, with a CR before it dropped as the text-mode reader does.
// A file ending with a line end has no empty last line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    std::string_view line = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (j != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool blank(std::string_view s) { return trim(s).empty(); }

// Digits only, their value at most hi.
bool digits(std::string_view s, long hi, long* out) {
  if (s.empty()) return false;
  long v = 0;
  for (char ch : s) {
    if (!isDigit(static_cast<unsigned char>(ch))) return false;
    v = v * 10 + (ch - '0');
    if (v > hi) return false;
  }
  *out = v;
  return true;
}

// The line of the first NUL byte, or -1. The library's reader ends a key or a value at a
// NUL byte where this check would see more, so no file holding one is taken.
long nulLine(std::string_view text) {
  const size_t at = text.find('\0');
  if (at == std::string_view::npos) return -1;
  long line = 0;
  for (size_t i = 0; i < at; ++i) line += text[i] == '\n';
  return line;
}

}  // namespace

std::string originLine(const ParameterOrigin& o) { return "Model:," + o.model + ",Family:," + o.family; }

bool checkParameterText(std::string_view text, int apLength, int bootLength, ParameterFile* out, std::string* why) {
  // A parameter line holds at most 255 items of four characters; a much longer line is not one.
  constexpr size_t kMaxLine = 4096;
  const std::vector<std::string_view> ls = splitLines(text);
  const int want[2] = {apLength, bootLength};
  const char* names[2] = {"application", "boot"};
  std::vector<uint8_t>* lists[2] = {&out->ap, &out->boot};
  for (int k = 0; k < 2; ++k) {
    const std::string_view line = size_t(k) < ls.size() ? ls[size_t(k)] : std::string_view();
    if (line.size() > kMaxLine) {
      *why = lineNo(size_t(k)) + " is longer than " + std::to_string(kMaxLine) +
             " characters, so it is no parameter line";
      return false;
    }
    lists[k]->clear();
    size_t i = 0;
    while (i < line.size()) {
      if (isSpace(static_cast<unsigned char>(line[i]))) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < line.size() && !isSpace(static_cast<unsigned char>(line[j]))) ++j;
      const std::string_view item = line.substr(i, j - i);
      long v = 0;
      if (!digits(item, 255, &v)) {
        *why = lineNo(size_t(k)) + " holds '" + shown(item) + "', not a byte value 0 to 255";
        return false;
      }
      lists[k]->push_back(uint8_t(v));
      i = j;
    }
    if (lists[k]->size() != size_t(want[k])) {
      *why = lineNo(size_t(k)) + " holds " + std::to_string(lists[k]->size()) + " " + names[k] +
             " values, the controller's list has " + std::to_string(want[k]);
      return false;
    }
  }
  out->origin = {};
  for (size_t n = 2; n < ls.size(); ++n) {
    if (blank(ls[n])) continue;
    const std::string_view line = trim(ls[n]);
    if (n == 2 && line.substr(0, 7) == "Model:,") {
      const size_t comma = line.find(',', 7);
      const std::string_view model = line.substr(7, comma == std::string_view::npos ? 0 : comma - 7);
      const std::string_view rest = comma == std::string_view::npos ? "" : line.substr(comma);
      if (!model.empty() && rest.substr(0, 9) == ",Family:," && rest.find(',', 9) == std::string_view::npos &&
          model.size() < 32 && rest.size() < 41 && line.find('\0') == std::string_view::npos) {
        out->origin.model = std::string(model);
        out->origin.family = std::string(rest.substr(9));
        continue;
      }
    }
    *why = lineNo(n) + " holds '" + shown(line) + "' after the two lists; a parameter file holds two lines" +
           (n == 2 ? " and the model line qztool writes" : "");
    return false;
  }
  return true;
}

namespace {

// One field as the library's reader sees it: the bytes up to a comma, a line feed or the
// end (a CR before LF dropped), and what ended it.
struct Field {
  std::string_view raw;
  size_t line;
  char end;  // ',', '\n' or 0 for the end of the file
};

std::vector<Field> splitFields(std::string_view text) {
  std::vector<Field> out;
  size_t line = 0, i = 0;
  for (;;) {
    size_t j = i;
    while (j < text.size() && text[j] != ',' && text[j] != '\n') ++j;
    std::string_view raw = text.substr(i, j - i);
    if (j < text.size() && text[j] == '\n' && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (j == text.size()) {
      // The reader also reads the empty field after a last comma, ended by the file's end.
      if (!raw.empty() || (i > 0 && text[i - 1] == ',')) out.push_back({raw, line, 0});
      return out;
    }
    out.push_back({raw, line, text[j]});
    if (text[j] == '\n') ++line;
    i = j + 1;
  }
}

// The field as the reader stores it in `cap` bytes: leading white space skipped, cut to
// cap - 1 characters, trailing white space removed.
std::string cut(std::string_view raw, size_t cap) {
  while (!raw.empty() && isSpace(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  return std::string(trim(raw.substr(0, cap - 1)));
}

constexpr size_t kFieldCap = 64;  // the reader's working field
constexpr size_t kTextCap = 50;   // the record's version texts

// The reader keeps 63 characters of a field and drops the rest; a value cut so would be
// another value.
std::string tooLong(const Field& f) {
  return lineNo(f.line) + " holds a field of more than " + std::to_string(kFieldCap - 1) + " characters ('" +
         shown(trim(f.raw)) + "')";
}

}  // namespace

bool checkDiagnosticGolden(std::string_view text, DiagnosticGolden* out, std::string* why) {
  if (text.empty()) {
    *why = "it is empty";
    return false;
  }
  if (long n = nulLine(text); n >= 0) {
    *why = lineNo(size_t(n)) + " holds a NUL byte";
    return false;
  }
  const std::vector<Field> f = splitFields(text);
  long sensors = -1, drivers = -1;
  size_t i = 0;
  *out = {};
  // The header: the reader takes keys and their values field by field, whatever the lines.
  for (; i < f.size(); ++i) {
    if (trim(f[i].raw).size() >= kFieldCap) {
      *why = tooLong(f[i]);
      return false;
    }
    const std::string key = cut(f[i].raw, kFieldCap);
    if (key == "[Golden Sample]") break;
    const bool text = key == "F/W ver:" || key == "Slave:";
    const bool count = key == "SensorPinNumber:" || key == "DriverPinNumber:";
    if (!text && !count && key != "PanelSize:" && key != "CoverLens:") continue;
    if (i + 1 == f.size()) {
      *why = lineNo(f[i].line) + ": " + key + " has no value";
      return false;
    }
    const Field& v = f[++i];
    if (!text && trim(v.raw).size() >= kFieldCap) {
      *why = tooLong(v);
      return false;
    }
    if (text) {
      (key == "Slave:" ? out->slaveVersion : out->masterVersion) = cut(v.raw, kTextCap);
      if (key == "Slave:") out->hasSlave = true;
    } else if (count) {
      long n = 0;
      if (!digits(trim(v.raw), 255, &n) || n < 1) {
        *why = lineNo(v.line) + ": " + key + " '" + shown(trim(v.raw)) + "' is not a count from 1 to 255";
        return false;
      }
      (key == "SensorPinNumber:" ? sensors : drivers) = n;
    }
  }
  if (i == f.size()) {
    *why = "it has no [Golden Sample] line";
    return false;
  }
  const size_t header = f[i].line;
  if (sensors < 0 || drivers < 0) {
    *why = std::string("its [Golden Sample] line comes without ") +
           (sensors < 0 ? "a SensorPinNumber: line" : "a DriverPinNumber: line");
    return false;
  }
  if (f[i].end != '\n') {
    // "[Golden Sample]," makes the reader take the empty field after the comma as the
    // table's first item: every value would move by one.
    *why = lineNo(header) + ": [Golden Sample] must stand alone on its line; more on it would shift the table";
    return false;
  }
  ++i;
  out->sensors = int(sensors);
  out->drivers = int(drivers);
  out->values.clear();
  out->values.reserve(size_t(sensors) * size_t(drivers - 1));
  for (long r = 0; r <= sensors; ++r) {
    const size_t line = header + 1 + size_t(r);
    const std::string where = lineNo(line) + " (table row " + std::to_string(r) + ")";
    if (i == f.size() || f[i].line != line || (f[i].end == 0 && blank(f[i].raw))) {
      *why = "the table ends early: " + std::to_string(sensors + 1) + " rows expected, " + std::to_string(r) +
             " found";
      return false;
    }
    size_t end = i;  // the fields of this line
    while (end < f.size() && f[end].line == line) ++end;
    const size_t items = end - i - ((f[end - 1].end != ',' && blank(f[end - 1].raw)) ? 1 : 0);
    if (end - i != size_t(drivers) + 1 || f[end - 1].end == ',' || !blank(f[end - 1].raw)) {
      *why = where + " holds " + std::to_string(items) + " items, " + std::to_string(drivers) +
             " comma-ended items expected";
      return false;
    }
    for (long k = 0; k < drivers; ++k, ++i) {
      const std::string_view item = trim(f[i].raw);
      if (item.size() >= kFieldCap) {
        *why = tooLong(f[i]);
        return false;
      }
      long v = 0;
      const bool label = r == 0 || k == 0;
      if (!digits(item, 65535, &v) || (label && v != (r == 0 ? k : r))) {
        *why = where + ": '" + shown(item) + "' is not " +
               (label ? "the label " + std::to_string(r == 0 ? k : r) : std::string("a value from 0 to 65535"));
        return false;
      }
      if (!label) out->values.push_back(uint16_t(v));
    }
    ++i;  // the empty field after the row's last comma
  }
  for (; i < f.size(); ++i) {
    if (blank(f[i].raw)) continue;
    const std::string field = cut(f[i].raw, kFieldCap);
    // The reader would read a second table over the first.
    *why = field == "[Golden Sample]"
               ? lineNo(f[i].line) + " starts a second [Golden Sample] table (the first is at " + lineNo(header) + ")"
               : lineNo(f[i].line) + " holds '" + shown(field) + "' after the table; the table ends the file";
    return false;
  }
  return true;
}

bool checkProductGolden(std::string_view text, long count, ProductGolden* out, std::string* why) {
  if (long n = nulLine(text); n >= 0) {
    *why = lineNo(size_t(n)) + " holds a NUL byte";
    return false;
  }
  long seen = -1;
  out->values.clear();
  size_t i = 0;
  while (i < text.size()) {
    if (isSpace(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && !isSpace(static_cast<unsigned char>(text[j]))) ++j;
    std::string_view word = text.substr(i, j - i);
    i = j;
    long v = 0;
    if (seen < 0) {
      const bool negative = word[0] == '-';
      std::string_view num = word[0] == '-' || word[0] == '+' ? word.substr(1) : word;
      if (!digits(num, negative ? 2147483648L : 2147483647L, &v)) {
        *why = "its header '" + shown(word) + "' is not a number";
        return false;
      }
      out->header = int32_t(negative ? -v : v);
    } else if (seen >= count) {
      ++seen;  // counted for the message only
      continue;
    } else {
      if (!digits(word, 65535, &v)) {
        *why = "value " + std::to_string(seen + 1) + " '" + shown(word) + "' is not a number from 0 to 65535";
        return false;
      }
      out->values.push_back(uint16_t(v));
    }
    ++seen;
  }
  if (seen < 0) {
    *why = "it is empty";
    return false;
  }
  if (seen != count) {
    *why = "it holds " + std::to_string(seen) + " values, " + std::to_string(count) + " expected";
    return false;
  }
  return true;
}

}  // namespace qztool
