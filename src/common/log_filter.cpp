#include "common/log_filter.hpp"

#include <algorithm>
#include <cctype>

namespace common::log {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// nullopt: not a level name; a nullopt inside: "off".
std::optional<std::optional<Level>> level_named(std::string_view word) {
  struct Name {
    std::string_view text;
    std::optional<Level> level;
  };
  static constexpr Name names[] = {{"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
                                   {"warn", Level::Warn},   {"error", Level::Error}, {"off", std::nullopt}};
  for (const auto& name : names) {
    if (equals_ignoring_case(word, name.text)) return name.level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
  });
}

}  // namespace

std::optional<Filter::Directive> Filter::parse_directive(std::string_view piece) {
  const auto equals = piece.find('=');
  if (equals == std::string_view::npos) {
    if (auto level = level_named(piece)) return Directive{"", *level};
    if (valid_target(piece)) return Directive{std::string(piece), Level::Trace};
    return std::nullopt;
  }
  const std::string_view target = trim(piece.substr(0, equals));
  const std::string_view level_text = trim(piece.substr(equals + 1));
  auto level = level_named(level_text);
  if (!level || !valid_target(target)) return std::nullopt;
  return Directive{std::string(target), *level};
}

Filter Filter::parse(std::string_view text, bool strict, bool& valid) {
  Filter filter;
  valid = true;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      if (auto directive = parse_directive(piece)) {
        filter.directives_.push_back(std::move(*directive));
      } else {
        valid = false;
        if (strict) return filter;
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

std::optional<Filter> Filter::parse_strict(std::string_view text) {
  bool valid = false;
  Filter filter = parse(text, true, valid);
  if (!valid) return std::nullopt;
  return filter;
}

Filter Filter::parse_lenient(std::string_view text) {
  bool valid = false;
  return parse(text, false, valid);
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    if (!target.starts_with(directive.target)) continue;
    if (best == nullptr || directive.target.size() >= best->target.size()) best = &directive;
  }
  return best != nullptr && best->min.has_value() && level >= *best->min;
}

}  // namespace common::log
