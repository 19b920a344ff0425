#include "common/command_line.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "common/version.hpp"

namespace common::command_line {

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

std::string version_line(std::string_view program) {
  return fmt::format("{} {} ({})", program, version::kVersion, version::kBuildDate);
}

int print_usage(std::string_view usage) {
  fmt::print(stdout, "{}", usage);
  std::fflush(stdout);
  return 0;
}

int print_version(std::string_view program) {
  fmt::print(stdout, "{}\n", version_line(program));
  std::fflush(stdout);
  return 0;
}

std::string usage_entry(std::string_view names, std::string_view text, std::size_t column) {
  std::string entry = fmt::format("  {}", names);
  if (entry.size() + 2 <= column) {
    entry.append(column - entry.size(), ' ');
  } else {
    entry += '\n';
    entry.append(column, ' ');
  }
  for (const char c : text) {
    entry += c;
    if (c == '\n') entry.append(column, ' ');
  }
  return entry + '\n';
}

std::optional<int> answer_help_or_version(std::span<const std::string> args, std::string_view program,
                                          std::string_view usage) {
  if (args.empty()) return std::nullopt;
  bool help = false;
  for (const std::string& arg : args) {
    if (arg != "--help" && arg != "--version") {
      fmt::print(stderr, "Unknown argument {}\n", arg);
      return 2;
    }
    help = help || arg == "--help";
  }
  return help ? print_usage(usage) : print_version(program);
}

}  // namespace common::command_line
