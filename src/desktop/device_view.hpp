#pragma once
// The play screen's handheld: the body with the live screen in its shell, the twelve on-screen
// buttons held by the mouse or lit by their bound keys, the wake-up hint over a dark screen,
// and the fullscreen view that shows only the screen on black. The layout and the button
// table are pure functions of the area, so their figures are checked without a window.

#include <imgui.h>

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backdrop.hpp"
#include "desktop/key_bindings.hpp"
#include "platform/gui/context.hpp"

namespace desktop {

using HeldKeys = std::bitset<kKeyCount>;

// Points per LCD pixel for the device view (the body's margins taken off the area) and for
// the fullscreen view (the whole area): the smaller of the two axes, whole numbers of at
// least 1 with integer scaling, at least 0.5 without.
float device_scale(ImVec2 area, bool integer_scaling);
float fullscreen_scale(ImVec2 area, bool integer_scaling);

struct DeviceLayout {
  float scale = 1;
  Rect body;
  Rect lcd;
  ImVec2 dpad;    // the direction pad's centre
  ImVec2 action;  // the action button's centre
};
DeviceLayout device_layout(Rect area, bool integer_scaling);
Rect fullscreen_lcd_rect(Rect area, bool integer_scaling);

struct OnScreenButton {
  std::string_view label;
  std::string_view glyph;  // empty for the screen-corner buttons
  bool circle = false;
  float radius = 0;        // corner radius of a rounded rectangle
  Rect rect;
  float glyph_size = 0;
  std::uint8_t button = 0;  // bit of the button word
};
// The twelve buttons in drawing order.
std::array<OnScreenButton, 12> on_screen_buttons(const DeviceLayout& layout);
// The corner radius drawn: a circle's is half its smaller side; clamped to 0..255, whole.
int button_corner_radius(const OnScreenButton& button);

// The 110 speckles of the body: top-left corners of 1 x 1 squares, a function of the body only.
std::array<ImVec2, 110> body_speckles(Rect body);

// The first binding of the button's number, when it has a key.
std::optional<KeyCode> bound_key(const Bindings& bindings, std::uint8_t button);
// "{label}: {key name}" or "{label}: no key bound".
std::string button_hover_text(const OnScreenButton& button, const Bindings& bindings);
// "POWER (key) wakes the device." or "POWER wakes the device." when power has no key.
std::string power_hint_text(const Bindings& bindings);
// The hint shows once the screen has been dark for more than three seconds.
bool power_hint_due(std::optional<std::chrono::steady_clock::time_point> dark_since,
                    std::chrono::steady_clock::time_point now);

struct DeviceViewInput {
  ImTextureID lcd = nullptr;
  bool integer_scaling = true;
  const Bindings* bindings = nullptr;
  std::optional<HeldKeys> held;  // none while a dialog is open or a text field has the keyboard
  bool power_hint = false;
};

// Draws the device in the current window's area; returns the bits of the buttons the mouse holds.
std::uint16_t device_view_ui(const platform::gui::Context& ctx, Rect area, const DeviceViewInput& input);
// Draws only the screen, scaled into the area; "Esc to leave fullscreen" while the pointer moves.
void fullscreen_overlay_ui(const platform::gui::Context& ctx, Rect area, const DeviceViewInput& input);
void paint_power_hint(const platform::gui::Context& ctx, ImDrawList* list, Rect lcd, const Bindings& bindings);

}  // namespace desktop
