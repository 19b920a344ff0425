#include "common/command_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "common/quote_text.hpp"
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

namespace {

// Columns of a UTF-8 text: its characters (the usages hold no wide ones).
std::size_t columns(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The longest start of `word` that fits `width` columns: up to its last comma that fits,
// else as many whole characters as fit (at least one).
std::size_t fitting_start(std::string_view word, std::size_t width) {
  std::size_t end = 0, comma = 0, used = 0;
  while (end < word.size()) {
    std::size_t next = end + 1;
    while (next < word.size() && (static_cast<unsigned char>(word[next]) & 0xC0) == 0x80) ++next;
    if (used + 1 > width && end > 0) break;
    ++used;
    if (word[end] == ',') comma = next;
    end = next;
  }
  return end < word.size() && comma > 0 ? comma : end;
}

// One line of a text as lines of at most `width` columns, broken at blanks.
std::vector<std::string> wrap_words(std::string_view line, std::size_t width) {
  std::vector<std::string> lines;
  std::string current;
  std::size_t start = 0;
  while (start <= line.size()) {
    const std::size_t blank = std::min(line.find(' ', start), line.size());
    std::string_view word = line.substr(start, blank - start);
    start = blank + 1;
    if (word.empty()) continue;
    if (!current.empty() && columns(current) + 1 + columns(word) <= width) {
      current += ' ';
      current += word;
      continue;
    }
    if (!current.empty()) lines.push_back(std::move(current));
    current.clear();
    while (columns(word) > width) {
      const std::size_t cut = fitting_start(word, width);
      lines.emplace_back(word.substr(0, cut));
      word.remove_prefix(cut);
    }
    current = word;
  }
  if (!current.empty() || lines.empty()) lines.push_back(std::move(current));
  return lines;
}

}  // namespace

std::string usage_entry(std::string_view names, std::string_view text, std::size_t column) {
  std::string entry = fmt::format("  {}", names);
  if (entry.size() + 2 <= column) {
    entry.append(column - entry.size(), ' ');
  } else {
    entry += '\n';
    entry.append(column, ' ');
  }
  const std::size_t width = kUsageWidth > column ? kUsageWidth - column : 1;
  bool first = true;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    for (const std::string& line : wrap_words(text.substr(start, end - start), width)) {
      if (!first) entry.append("\n").append(column, ' ');
      entry += line;
      first = false;
    }
    start = end + 1;
  }
  return entry + '\n';
}

std::optional<int> answer_help_or_version(std::span<const std::string> args, std::string_view program,
                                          std::string_view usage) {
  if (args.empty()) return std::nullopt;
  bool help = false;
  for (const std::string& arg : args) {
    if (arg != "--help" && arg != "--version") {
      fmt::print(stderr, "Unknown argument {}\n", quote_text(arg));
      return 2;
    }
    help = help || arg == "--help";
  }
  return help ? print_usage(usage) : print_version(program);
}

}  // namespace common::command_line
