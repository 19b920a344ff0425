#include "desktop/key_bindings.hpp"

#include <algorithm>

namespace desktop {
namespace {

constexpr std::array<std::string_view, kKeyCount> kNames = {
    "Down", "Left", "Right", "Up", "Escape", "Tab", "Backspace", "Enter", "Space", "Insert", "Delete", "Home",
    "End", "PageUp", "PageDown", "Copy", "Cut", "Paste", "Colon", "Comma", "Backslash", "Slash", "Pipe",
    "Questionmark", "Exclamationmark", "OpenBracket", "CloseBracket", "OpenCurlyBracket", "CloseCurlyBracket",
    "Backtick", "Minus", "Period", "Plus", "Equals", "Semicolon", "Quote", "0", "1", "2", "3", "4", "5", "6",
    "7", "8", "9", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R",
    "S", "T", "U", "V", "W", "X", "Y", "Z", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11",
    "F12", "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24", "F25", "F26",
    "F27", "F28", "F29", "F30", "F31", "F32", "F33", "F34", "F35", "BrowserBack", "ShiftLeft", "ShiftRight",
    "ControlLeft", "ControlRight", "AltLeft", "AltRight", "SuperLeft", "SuperRight", "IntlBackslash"};

constexpr KeyCode kDown = 0, kLeft = 1, kRight = 2, kUp = 3;
constexpr KeyCode kDigit0 = 36, kLetterA = 46;

constexpr KeyCode letter(char c) { return static_cast<KeyCode>(kLetterA + (c - 'A')); }

std::optional<KeyCode> by_name(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == text) return static_cast<KeyCode>(i);
  return std::nullopt;
}

struct Alias {
  std::string_view name;
  std::string_view key;
};
constexpr Alias kAliases[] = {
    {"ArrowUp", "Up"},       {"ArrowDown", "Down"},     {"ArrowLeft", "Left"}, {"ArrowRight", "Right"},
    {"\u23F6", "Up"},        {"\u23F7", "Down"},        {"\u23F4", "Left"},    {"\u23F5", "Right"},
    {"Esc", "Escape"},       {"Return", "Enter"},       {"Help", "Insert"},    {"Equal", "Equals"},
    {"NumpadEqual", "Equals"}, {"Grave", "Backtick"},   {"Backquote", "Backtick"}, {"\u2212", "Minus"},
};

std::optional<KeyCode> one_character(char c) {
  if (c >= 'a' && c <= 'z') return letter(static_cast<char>(c - 'a' + 'A'));
  if (c >= 'A' && c <= 'Z') return letter(c);
  if (c >= '0' && c <= '9') return static_cast<KeyCode>(kDigit0 + (c - '0'));
  switch (c) {
    case ' ': return by_name("Space");
    case '!': return by_name("Exclamationmark");
    case '\'': return by_name("Quote");
    case '+': return by_name("Plus");
    case ',': return by_name("Comma");
    case '-': return by_name("Minus");
    case '.': return by_name("Period");
    case '/': return by_name("Slash");
    case ':': return by_name("Colon");
    case ';': return by_name("Semicolon");
    case '=': return by_name("Equals");
    case '?': return by_name("Questionmark");
    case '[': return by_name("OpenBracket");
    case '\\': return by_name("Backslash");
    case ']': return by_name("CloseBracket");
    case '`': return by_name("Backtick");
    case '{': return by_name("OpenCurlyBracket");
    case '|': return by_name("Pipe");
    case '}': return by_name("CloseCurlyBracket");
    default: return std::nullopt;
  }
}

}  // namespace

Bindings default_bindings() {
  return {
      {"D-pad up", "up", kUp, 0},
      {"D-pad down", "down", kDown, 1},
      {"D-pad left", "left", kLeft, 2},
      {"D-pad right", "right", kRight, 3},
      {"Action", "action", letter('A'), 12},
      {"Menu", "menu", letter('M'), 5},
      {"Screen top-left", "screen_top_left", letter('Q'), 8},
      {"Screen top-right", "screen_top_right", letter('E'), 9},
      {"Screen bottom-left", "screen_bottom_left", letter('Z'), 10},
      {"Screen bottom-right", "screen_bottom_right", letter('C'), 11},
      {"Power", "power", letter('P'), 4},
      {"Mute", "mute", letter('U'), 13},
  };
}

std::string_view key_name(KeyCode key) { return key < kNames.size() ? kNames[key] : std::string_view{}; }

std::optional<KeyCode> key_from_name(std::string_view text) {
  if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80) return one_character(text[0]);
  if (auto key = by_name(text)) return key;
  for (const auto& alias : kAliases)
    if (alias.name == text) return by_name(alias.key);
  for (std::string_view prefix : {"Digit", "Numpad"}) {
    if (text.size() == prefix.size() + 1 && text.starts_with(prefix)) {
      const char d = text.back();
      if (d >= '0' && d <= '9') return static_cast<KeyCode>(kDigit0 + (d - '0'));
    }
  }
  return std::nullopt;
}

ControlsTable controls_table(const Bindings& bindings) {
  ControlsTable table;
  for (const auto& b : bindings)
    table[std::string(b.config_key)] = b.key ? std::string(key_name(*b.key)) : std::string();
  return table;
}

void apply_controls(Bindings& bindings, const ControlsTable& table) {
  for (const auto& [config_key, text] : table) {
    auto row = std::find_if(bindings.begin(), bindings.end(), [&](auto& b) { return b.config_key == config_key; });
    if (row == bindings.end()) continue;
    if (text.empty()) {
      row->key.reset();
    } else if (auto key = key_from_name(text)) {
      row->key = key;
    }
  }
}

std::uint16_t keyboard_buttons(const Bindings& bindings, const std::function<bool(KeyCode)>& held) {
  std::uint32_t word = 0;
  for (const auto& b : bindings)
    if (b.key && held(*b.key)) word |= 1u << (b.button % 32);
  return static_cast<std::uint16_t>(word);
}

}  // namespace desktop
