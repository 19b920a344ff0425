#pragma once
// The twelve key bindings of the handheld's buttons, the 117 key names they are stored under
// in the `controls` table of config.toml, and the keyboard's part of the button word.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

// 0..116, in the order of the name list (key_bindings.cpp).
using KeyCode = std::uint8_t;
inline constexpr std::size_t kKeyCount = 117;

struct ControlBinding {
  std::string_view label;
  std::string_view config_key;
  std::optional<KeyCode> key;
  std::uint8_t button = 0;  // bit of the button word
  friend bool operator==(const ControlBinding&, const ControlBinding&) = default;
};

using Bindings = std::vector<ControlBinding>;
using ControlsTable = std::map<std::string, std::string>;

Bindings default_bindings();
std::string_view key_name(KeyCode key);
std::optional<KeyCode> key_from_name(std::string_view text);

// config key -> key name ("" for no key), in byte order of the config keys.
ControlsTable controls_table(const Bindings& bindings);
// Applies a table read from config.toml to the bindings, entry by entry in key order.
void apply_controls(Bindings& bindings, const ControlsTable& table);

// The keyboard's part of the button word: bit `button` of every bound row whose key is held.
std::uint16_t keyboard_buttons(const Bindings& bindings, const std::function<bool(KeyCode)>& held);

}  // namespace desktop
