// Key names and bindings: every name reads back as its key, the further names and single
// characters, the twelve rows and their defaults, the controls table in both directions and
// the keyboard's part of the button word.
#include "desktop/key_bindings.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace desktop;

TEST(KeyNames, AllHundredSeventeenNamesRoundTripAndAreDistinct) {
  std::set<std::string_view> seen;
  for (std::size_t k = 0; k < kKeyCount; ++k) {
    const auto name = key_name(static_cast<KeyCode>(k));
    ASSERT_FALSE(name.empty()) << k;
    EXPECT_TRUE(seen.insert(name).second) << name;
    EXPECT_EQ(key_from_name(name), std::optional<KeyCode>(static_cast<KeyCode>(k))) << name;
  }
  // Fixed positions of the list.
  EXPECT_EQ(key_name(4), "Escape");
  EXPECT_EQ(key_name(36), "0");
  EXPECT_EQ(key_name(45), "9");
  EXPECT_EQ(key_name(46), "A");
  EXPECT_EQ(key_name(71), "Z");
  EXPECT_EQ(key_name(72), "F1");
  EXPECT_EQ(key_name(106), "F35");
  EXPECT_EQ(key_name(116), "IntlBackslash");
}

TEST(KeyNames, FurtherNamesAndSingleCharacters) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"a", "A"}, {"A", "A"}, {"z", "Z"}, {"7", "7"}, {" ", "Space"}, {"!", "Exclamationmark"},
      {"'", "Quote"}, {"+", "Plus"}, {",", "Comma"}, {"-", "Minus"}, {".", "Period"}, {"/", "Slash"},
      {":", "Colon"}, {";", "Semicolon"}, {"=", "Equals"}, {"?", "Questionmark"}, {"[", "OpenBracket"},
      {"\\", "Backslash"}, {"]", "CloseBracket"}, {"`", "Backtick"}, {"{", "OpenCurlyBracket"}, {"|", "Pipe"},
      {"}", "CloseCurlyBracket"}, {"ArrowUp", "Up"}, {"ArrowDown", "Down"}, {"ArrowLeft", "Left"},
      {"ArrowRight", "Right"}, {"\u23F6", "Up"}, {"\u23F7", "Down"}, {"\u23F4", "Left"}, {"\u23F5", "Right"},
      {"Esc", "Escape"}, {"Return", "Enter"}, {"Help", "Insert"}, {"Equal", "Equals"}, {"NumpadEqual", "Equals"},
      {"Grave", "Backtick"}, {"Backquote", "Backtick"}, {"\u2212", "Minus"}, {"Digit0", "0"}, {"Digit9", "9"},
      {"Numpad5", "5"},
      // Names that are none.
      {"up", std::nullopt}, {"arrowup", std::nullopt}, {"#", std::nullopt}, {"", std::nullopt},
      {"Digit", std::nullopt}, {"Digit10", std::nullopt}, {"F36", std::nullopt}, {"Upp", std::nullopt},
      {"\t", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    const auto key = key_from_name(text);
    if (!expected) {
      EXPECT_FALSE(key) << "'" << text << "'";
    } else {
      ASSERT_TRUE(key) << "'" << text << "'";
      EXPECT_EQ(key_name(*key), *expected) << "'" << text << "'";
    }
  }
}

TEST(Bindings, TwelveRowsWithTheirDefaultsAndBits) {
  const auto b = default_bindings();
  ASSERT_EQ(b.size(), 12u);
  const std::tuple<std::string_view, std::string_view, std::string_view, int> rows[] = {
      {"D-pad up", "up", "Up", 0},
      {"D-pad down", "down", "Down", 1},
      {"D-pad left", "left", "Left", 2},
      {"D-pad right", "right", "Right", 3},
      {"Action", "action", "A", 12},
      {"Menu", "menu", "M", 5},
      {"Screen top-left", "screen_top_left", "Q", 8},
      {"Screen top-right", "screen_top_right", "E", 9},
      {"Screen bottom-left", "screen_bottom_left", "Z", 10},
      {"Screen bottom-right", "screen_bottom_right", "C", 11},
      {"Power", "power", "P", 4},
      {"Mute", "mute", "U", 13}};
  for (std::size_t i = 0; i < 12; ++i) {
    const auto& [label, config_key, key, bit] = rows[i];
    EXPECT_EQ(b[i].label, label);
    EXPECT_EQ(b[i].config_key, config_key);
    ASSERT_TRUE(b[i].key);
    EXPECT_EQ(key_name(*b[i].key), key);
    EXPECT_EQ(b[i].button, bit);
  }
  // The table is written in byte order of the config keys.
  std::vector<std::string> order;
  for (const auto& [k, v] : controls_table(b)) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"action", "down", "left", "menu", "mute", "power", "right",
                                             "screen_bottom_left", "screen_bottom_right", "screen_top_left",
                                             "screen_top_right", "up"}));
}

TEST(Bindings, ControlsTableApplied) {
  auto b = default_bindings();
  apply_controls(b, {{"up", "ArrowUp"},
                     {"down", "s"},
                     {"left", "lefty"},        // names no key: the default stays
                     {"right", "right"},       // small letters name no key either
                     {"mute", ""},             // unbound
                     {"jump", "J"},            // no such row
                     {"power", "A"}});         // the same key as action: both rows hold it
  const auto table = controls_table(b);
  EXPECT_EQ(table.at("up"), "Up");
  EXPECT_EQ(table.at("down"), "S");
  EXPECT_EQ(table.at("left"), "Left");
  EXPECT_EQ(table.at("right"), "Right");
  EXPECT_EQ(table.at("mute"), "");
  EXPECT_EQ(table.at("power"), "A");
  EXPECT_EQ(table.count("jump"), 0u);
  EXPECT_EQ(table.size(), 12u);

  // A held A presses action (12) and power (4); an unbound row presses nothing.
  const auto a = *key_from_name("A");
  EXPECT_EQ(keyboard_buttons(b, [&](KeyCode k) { return k == a; }), (1u << 12) | (1u << 4));
  EXPECT_EQ(keyboard_buttons(b, [](KeyCode) { return false; }), 0u);
  const auto all = keyboard_buttons(b, [](KeyCode) { return true; });
  EXPECT_EQ(all & ((1u << 6) | (1u << 7) | (1u << 13) | (1u << 14) | (1u << 15)), 0u);  // mute unbound
}

}  // namespace
