// Output helpers shared by the qztool commands: JSON through nlohmann-json, and controller
// texts made safe for JSON and terminals.
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qztool {

// Member order is kept as written, so the output reads like the schema in cli/README.md.
using Json = nlohmann::ordered_json;

// Controller texts are bytes. Valid UTF-8 stays as it is; every other byte is taken as
// Latin-1 (0xE9 becomes "é"), so the result is always valid UTF-8 and no byte is lost.
std::string utf8Text(std::string_view bytes);

// For a terminal: control characters (C0, DEL, C1) are shown as \xHH, so a controller text
// or a device name cannot move the cursor or change colours. Otherwise as utf8Text.
std::string terminalText(std::string_view bytes);

// Writes `j` as one line on standard output and flushes it; false when the write failed.
bool printJson(const Json& j);

// Local time with milliseconds and the offset from UTC: 2025-03-14T09:26:53.589+01:00.
std::string localTimestamp();

}  // namespace qztool
