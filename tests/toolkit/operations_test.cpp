// The operations the tray program and qztool share, and the environment every part reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/env.h"
#include "ops/operations.h"

namespace {

// Sets or clears one variable for the life of the object, restoring what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = getenv(name)) old_ = v;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Environment, DefaultsAndExactValues) {
  struct Case {
    std::optional<std::string> value;
    bool noRealHid;
    const char* virtualDir;  // nullptr: none
    const char* driverDir;
  } cases[] = {
      {std::nullopt, false, nullptr, "/run/qz"},
      {"", false, nullptr, "/run/qz"},  // empty counts as unset
      {"1", true, "1", "1"},
      {"0", false, "0", "0"},
      {"yes", false, "yes", "yes"},  // only "1" hides real devices
      {"1 ", false, "1 ", "1 "},
      {"/tmp/qz dir", false, "/tmp/qz dir", "/tmp/qz dir"},
  };
  for (const Case& c : cases) {
    const std::string label = c.value ? "\"" + *c.value + "\"" : "unset";
    ScopedEnv a(qz::env::kNoRealHid, c.value), b(qz::env::kVirtualHidDir, c.value), d(qz::env::kDriverDir, c.value);
    EXPECT_EQ(qz::env::noRealHid(), c.noRealHid) << label;
    const char* v = qz::env::virtualHidDir();
    EXPECT_EQ(v ? std::string(v) : "(none)", c.virtualDir ? c.virtualDir : "(none)") << label;
    EXPECT_STREQ(qz::env::driverDir(), c.driverDir) << label;
  }
}

TEST(Operations, ParameterImageSizeCountsTheSelectedLists) {
  struct Case {
    uint8_t sections;
    size_t size;
  } cases[] = {
      {0x00, 0},
      {0xC0, 64 + 16},            // application and boot
      {0xE0, 64 + 16 + 8},        // and debug
      {0x40, 16},                 // boot alone: a caller may select fewer lists
      {0xE8, 64 + 16 + 8 + 32},   // slave 1
      {0xEF, 64 + 16 + 8 + 128},  // four slaves
      {0x05, 64},                 // slaves 2 and 4 without the master's lists
      {0x10, 0},                  // bit 4 selects nothing
  };
  for (const Case& c : cases) {
    ParaListInfo info{};
    info.apLength = 64;
    info.bootLength = 16;
    info.debugLength = 8;
    info.slaveLength = 32;
    info.sections = c.sections;
    EXPECT_EQ(qz::ops::parameterImageSize(info), c.size) << std::hex << int(c.sections);
  }
}

TEST(Operations, ModelNameTextStopsAtTheFieldsEnd) {
  const char full[20] = {'Q', 'Z', '7', '4', '8', '0', 'A', 'B', 'C', 'D',
                         'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N'};  // no terminator
  EXPECT_EQ(qz::ops::modelNameText(full, sizeof full), "QZ7480ABCDEFGHIJKLMN");
  EXPECT_EQ(qz::ops::modelNameText("QZ7413\0junk", 20), "QZ7413");
  EXPECT_EQ(qz::ops::modelNameText(nullptr, 20), "");
}

}  // namespace
