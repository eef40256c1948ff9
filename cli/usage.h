// Usage as people expect it: "did you mean" for a mistyped command, `qztool help [COMMAND]`,
// and shell completion scripts generated from the command definitions themselves.
#pragma once
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace qztool {

// Edits (insert, delete, replace, swap two neighbours) that turn a into b.
int editDistance(const std::string& a, const std::string& b);

// The command names closest to a mistyped one (at most two edits, or a name it starts);
// empty when nothing is close.
std::vector<std::string> closeCommands(const CLI::App& app, const std::string& typed);

// Handles what CLI11 would answer with "A subcommand is required": `help [COMMAND...]`, an
// unknown command, no command at all. Returns -1 when the command line is for CLI11, else
// the exit code (the help or the message is already printed).
int handleCommandWord(CLI::App& app, int argc, char** argv);

// The completion script for "bash" or "zsh"; empty for another shell.
std::string completionScript(const CLI::App& app, const std::string& shell);

}  // namespace qztool
