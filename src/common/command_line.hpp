#pragma once
// What every program of the suite understands on its command line: --help (a short usage on
// standard output) and --version (one line, the suite's version and release date), both
// ending the program with status 0 before any window opens.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::command_line {

// The arguments after the program path.
std::vector<std::string> arguments(int argc, char** argv);

// "<program> <version> (<release date>)".
std::string version_line(std::string_view program);

// The answer to --help or --version: the usage (which should end with a line feed) or the
// version line on standard output; status 0.
int print_usage(std::string_view usage);
int print_version(std::string_view program);

// The width a usage keeps to: a terminal's 80 columns.
inline constexpr std::size_t kUsageWidth = 80;

// One entry of a usage's list: "  " and the names, then the text from `column` on, on the
// same line when the names leave room and on the next one otherwise. The text wraps at
// blanks to lines of at most kUsageWidth columns (a word longer than that breaks after a
// comma, else anywhere); each further line, and each after a line feed in the text, starts at
// `column` too. Ends with a line feed.
std::string usage_entry(std::string_view names, std::string_view text, std::size_t column);

// For the programs that take no arguments but these two (the windows the launcher starts,
// and the launcher that its update restarts, always without arguments): nullopt with no
// arguments, so the program runs; else the exit status after the answer: 2 with "Unknown
// argument {}" on standard error (the argument quoted, see quote_text) for the first argument
// that is neither, wherever it stands;
// otherwise 0 after the usage (when --help is among them) or the version.
std::optional<int> answer_help_or_version(std::span<const std::string> args, std::string_view program,
                                          std::string_view usage);

}  // namespace common::command_line
