// Output helpers shared by the qztool commands: JSON through nlohmann-json, controller texts
// made safe for JSON and terminals, output files replaced whole, and the standard output's
// write errors.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace qztool {

// Member order is kept as written, so the output reads like the schema in cli/README.md.
using Json = nlohmann::ordered_json;

// Every JSON document (and every line of a JSON Lines stream) starts with this key; it goes
// up when a field changes meaning or goes away (new fields do not change it).
inline constexpr char kSchemaKey[] = "schemaVersion";
inline constexpr int kSchemaVersion = 1;
// {"schemaVersion":1}, the start of every document.
Json jsonDocument();

struct Controller;
// {"schemaVersion":1,"path":...,"model":...}: the start of a command's result about one
// controller.
Json resultDocument(const Controller& c);

// Controller texts are bytes. Valid UTF-8 stays as it is; every other byte is taken as
// Latin-1 (0xE9 becomes "é"), so the result is always valid UTF-8 and no byte is lost.
std::string utf8Text(std::string_view bytes);

// For a terminal: control characters (C0, DEL, C1) are shown as \xHH, so a controller text
// or a device name cannot move the cursor or change colours. Otherwise as utf8Text.
std::string terminalText(std::string_view bytes);

// Writes `j` as one line on standard output and flushes it; false when the write failed.
bool printJson(const Json& j);

// A mode-difference value as the controller means it: a signed 16-bit difference. Values
// above 32768 are negative (65533 is -3); 32768 stays positive, as the firmware log shows it.
inline int signedDifference(uint16_t v) { return v > 32768 ? int(v) - 65536 : int(v); }

// Replaces `path` whole: `write` fills a scratch file beside it, which then takes the name,
// so a failed write (a full disk) leaves the old file as it was. A path that exists and is
// not a regular file (a pipe, /dev/stdout) is written directly. False with *why on failure.
bool replaceFile(const std::string& path, const std::function<bool(FILE*)>& write, std::string* why);

// After the command ran: false when something written to standard output was lost (a full
// disk, a closed terminal), with the reason in *why. A closed pipe ends the program by
// SIGPIPE before it gets here, as the shell expects.
bool standardOutputWritten(std::string* why);

// Local time with milliseconds and the offset from UTC: 2025-03-14T09:26:53.589+01:00.
std::string localTimestamp();

}  // namespace qztool
