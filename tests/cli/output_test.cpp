// qztool's text helpers on their own: controller bytes to UTF-8 and to terminal-safe text,
// signed differences, how messages name a controller, files replaced whole, and the
// suggestions for a mistyped command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "output.h"
#include "qztool.h"
#include "usage.h"
#include "temp_dir.h"

namespace qztool {
namespace {

// utf8Text keeps valid UTF-8. It re-encodes each byte of an invalid sequence as a Latin-1
// character, so 0xE9 becomes C3 A9. Overlong forms, surrogates, cut sequences and code points
// above U+10FFFF all count as invalid. An embedded NUL passes through.
TEST(Output, ControllerBytesBecomeValidUtf8WithoutLoss) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"QZ4321A", "QZ4321A"},
      {"P\xE9nel", "P\xC3\xA9nel"},                  // Latin-1 byte
      {"caf\xC3\xA9", "caf\xC3\xA9"},                // already UTF-8
      {"\xC0\x80", "\xC3\x80\xC2\x80"},              // overlong NUL: two Latin-1 bytes
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},  // a surrogate is no character
      {"\xE2\x82", "\xC3\xA2\xC2\x82"},              // cut sequence
      {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},  // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8Text(c.in), c.want) << c.in;
    // A strict reader takes what the JSON writer makes of it.
    Json back;
    // Dumping through Json and parsing back must not throw and must return the expected text.
    EXPECT_NO_THROW(back = Json::parse(Json(utf8Text(c.in)).dump())) << c.in;
    EXPECT_EQ(back, Json(c.want)) << c.in;
  }
}

// terminalText shows control bytes as a backslash, x and two upper-case hex digits: ESC, DEL,
// newline, and C1 0x9B whether raw or UTF-8 encoded. Printable Latin-1 is turned into UTF-8.
TEST(Output, TerminalTextShowsControlBytes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"QZ4321\x1B", "QZ4321\\x1B"},
      {"esc\x1b[2Jname", "esc\\x1B[2Jname"},
      {"a\x7F", "a\\x7F"},
      {"\x9B" "31m", "\\x9B31m"},                     // C1 CSI as a Latin-1 byte
      {"\xC2\x9B" "31m", "\\x9B31m"},                 // and as UTF-8
      {"P\xE9nel", "P\xC3\xA9nel"},                   // printable stays readable
      {"line\nbreak", "line\\x0Abreak"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalText(c.in), c.want) << c.in;
}

TEST(Output, ModeDifferencesAreSignedAsTheFirmwareLogShowsThem) {
  // Values above 32768 read as negative 16-bit numbers: 65535 gives -1 and 32769 gives -32767,
  // while 32768 itself stays 32768.
  const std::pair<uint16_t, int> cases[] = {{0, 0}, {4, 4}, {65535, -1}, {65533, -3}, {32769, -32767}, {32768, 32768}};
  for (const auto& [v, want] : cases) EXPECT_EQ(signedDifference(v), want) << v;
}

// The name is the model plus the path in parentheses, else the model plus "on" and the transport,
// else the model alone. With nothing at all it is "the controller". Control bytes are escaped in
// both model and path.
TEST(Output, MessagesNameTheControllerWithoutAnEmptyPath) {
  struct Case {
    std::string model, path, transport, want;
  };
  const Case cases[] = {
      {"QZ4321A", "/run/qz/QZUKRXM_API0", "driver-usb", "QZ4321A (/run/qz/QZUKRXM_API0)"},
      {"QZ4321A", "", "hid", "QZ4321A (on hid)"},
      {"QZ4321A", "", "", "QZ4321A"},
      {"", "", "", "the controller"},
      {"QZ4321\x1B", "hid#\x1b[2J", "hid", "QZ4321\\x1B (hid#\\x1B[2J)"},
  };
  for (const auto& c : cases) {
    Controller ctl;
    ctl.model = c.model;
    ctl.path = c.path;
    ctl.transport = c.transport;
    EXPECT_EQ(controllerName(ctl), c.want);
  }
}

class ReplaceFile : public ::testing::Test {
 protected:
  qztest::TempDir tmp{"qztool-replace"};
  std::string dir = tmp.path();
  // Each test gets a fresh temporary directory; SetUp stops the test at once if the directory has
  // no path.
  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // fputs returns a non-negative value on success, so this is true only when the text was written.
  static bool writeText(FILE* f, const char* text) { return fputs(text, f) >= 0; }
};

TEST_F(ReplaceFile, AFailedWriteLeavesTheOldFileAndNoScratch) {
  const std::string path = dir + "/f.csv";
  { std::ofstream(path) << "old"; }
  chmod(path.c_str(), 0640);
  std::string why;
  // The writer writes and then reports failure. replaceFile must then keep "old" and explain that
  // the previous file is unchanged.
  EXPECT_FALSE(replaceFile(path, [](FILE* f) { return writeText(f, "half") && false; }, &why));
  EXPECT_EQ(read(path), "old");
  EXPECT_NE(why.find("previous file is unchanged"), std::string::npos) << why;
  ASSERT_TRUE(replaceFile(path, [](FILE* f) { return writeText(f, "new"); }, &why)) << why;
  EXPECT_EQ(read(path), "new");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The 0640 mode set earlier must survive the replacement.
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its mode";
  // The shell counts the directory's entries; only f.csv may remain.
  EXPECT_EQ(std::system(("test $(ls -A '" + dir + "' | wc -l) -eq 1").c_str()), 0) << "no scratch file left";
}

TEST_F(ReplaceFile, DirectoriesAreRefusedAndDevicesWrittenInPlace) {
  std::string why;
  // A directory and an empty path are refused. /dev/null is written in place and is still a
  // character device afterwards.
  EXPECT_FALSE(replaceFile(dir, [](FILE* f) { return writeText(f, "x"); }, &why));
  EXPECT_NE(why.find("directory"), std::string::npos) << why;
  EXPECT_FALSE(replaceFile("", [](FILE* f) { return writeText(f, "x"); }, &why));
  EXPECT_TRUE(replaceFile("/dev/null", [](FILE* f) { return writeText(f, "x"); }, &why)) << why;
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null is still the device";
}

// closeCommands suggests the subcommand names nearest by edit distance; "xyzzy" is near none of
// them and gets no suggestion.
TEST(Usage, MistypedCommandsGetTheClosestNames) {
  CLI::App app;
  for (const char* name : {"info", "list", "raw", "reset", "params", "golden", "log", "live"}) app.add_subcommand(name);
  struct Case {
    const char* typed;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"inof", {"info"}},   {"lsit", {"list"}},   {"raww", {"raw"}},   {"param", {"params"}},
      {"gold", {"golden"}}, {"xyzzy", {}},        {"lo", {"log"}},     {"reest", {"reset"}},
  };
  for (const auto& c : cases) EXPECT_EQ(closeCommands(app, c.typed), c.want) << c.typed;
  // Swapping two neighbouring letters counts as one edit, as in inof to info. The distance from an
  // empty string is the other string's length.
  EXPECT_EQ(editDistance("inof", "info"), 1);
  EXPECT_EQ(editDistance("", "raw"), 3);
}

}  // namespace
}  // namespace qztool
