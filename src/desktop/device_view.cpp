#include "desktop/device_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/lcd_frame.hpp"
#include "desktop/theme.hpp"
#include "platform/gui/draw.hpp"

namespace desktop {
namespace {

using platform::gui::rgb;
using platform::gui::to_vertex_color;

constexpr float kLcdW = static_cast<float>(core::kLcdWidth);
constexpr float kLcdH = static_cast<float>(core::kLcdHeight);
constexpr Rgba8 kWhite = rgb(0xFF, 0xFF, 0xFF);
constexpr Rgba8 kRim = rgb(0x9C, 0xB8, 0xCC);
constexpr Rgba8 kAccent = rgb(0x17, 0x9A, 0xDD);

constexpr std::string_view kUp = "\xE2\x8F\xB6", kDown = "\xE2\x8F\xB7", kLeft = "\xE2\x8F\xB4", kRight = "\xE2\x8F\xB5";

// The smaller of two scales; a value that is not a number loses to the other.
float smaller(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

float finish_scale(float s, bool integer_scaling) {
  return integer_scaling ? std::fmax(std::floor(s), 1.0f) : std::fmax(s, 0.5f);
}

ImVec2 centre_of(Rect r) { return {(r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2}; }
Rect centred(ImVec2 c, ImVec2 size) { return {{c.x - size.x / 2, c.y - size.y / 2}, {c.x + size.x / 2, c.y + size.y / 2}}; }
Rect grown(Rect r, float by) { return {{r.min.x - by, r.min.y - by}, {r.max.x + by, r.max.y + by}}; }
Rect moved(Rect r, float dy) { return {{r.min.x, r.min.y + dy}, {r.max.x, r.max.y + dy}}; }

float fraction(float x) { return x - std::trunc(x); }

std::uint8_t scaled_channel(std::uint8_t v, float f) {
  return static_cast<std::uint8_t>(std::clamp(std::trunc(static_cast<float>(v) * f + 0.5f), 0.0f, 255.0f));
}

void text_centred(ImDrawList* list, const ImFont* font, float size, ImVec2 centre, Rgba8 colour, std::string_view text) {
  const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
  list->AddText(font, size, {centre.x - extent.x / 2, centre.y - extent.y / 2}, to_vertex_color(colour), text.data(),
                text.data() + text.size());
}

void tooltip(const std::string& text) {
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text.c_str());
  ImGui::EndTooltip();
}

void paint_arrow(ImDrawList* list, std::string_view glyph, ImVec2 c, float glyph_size, Rgba8 colour) {
  const float h = 0.62f * glyph_size;
  const ImU32 col = to_vertex_color(colour);
  if (glyph == kUp) list->AddTriangleFilled({c.x - h, c.y + 0.55f * h}, {c.x + h, c.y + 0.55f * h}, {c.x, c.y - 0.8f * h}, col);
  else if (glyph == kDown) list->AddTriangleFilled({c.x - h, c.y - 0.55f * h}, {c.x + h, c.y - 0.55f * h}, {c.x, c.y + 0.8f * h}, col);
  else if (glyph == kLeft) list->AddTriangleFilled({c.x + 0.55f * h, c.y - h}, {c.x + 0.55f * h, c.y + h}, {c.x - 0.8f * h, c.y}, col);
  else list->AddTriangleFilled({c.x - 0.55f * h, c.y - h}, {c.x - 0.55f * h, c.y + h}, {c.x + 0.8f * h, c.y}, col);
}

bool is_arrow(std::string_view glyph) { return glyph == kUp || glyph == kDown || glyph == kLeft || glyph == kRight; }

// One button: its interactive area, then its look. Returns whether the mouse holds it.
bool button_ui(const platform::gui::Context& ctx, ImDrawList* list, const OnScreenButton& b, const DeviceViewInput& in) {
  const auto key = in.bindings ? bound_key(*in.bindings, b.button) : std::nullopt;
  const bool key_held = key && in.held && in.held->test(*key);
  ImGui::SetCursorScreenPos(b.rect.min);
  ImGui::InvisibleButton(std::string(b.label).c_str(), {b.rect.width(), b.rect.height()});
  // A press that began on the button holds it until released, wherever the pointer goes.
  const bool mouse_held = ImGui::IsItemActive();
  const bool hovered = ImGui::IsItemHovered();
  if (hovered && in.bindings) tooltip(button_hover_text(b, *in.bindings));

  const bool pressed = key_held || mouse_held;
  const Rgba8 base = pressed ? rgb(23, 154, 221) : hovered ? rgb(227, 245, 255) : rgb(205, 234, 250);
  const Rgba8 ink = pressed ? rgb(0xFB, 0xFE, 0xFF) : rgb(0x0E, 0x2A, 0x3F);
  const Rect r = pressed ? moved(b.rect, 1) : b.rect;
  const int radius = button_corner_radius(b);
  const auto rad = static_cast<std::uint8_t>(radius);
  const ImVec2 c = centre_of(r);

  if (pressed) {
    add_mesh(list, glow_mesh(kAccent, 120, c, {0.95f * r.width(), 0.98f * r.height()}));
  } else {
    platform::gui::add_shadow(list, r.min, r.max, static_cast<float>(radius),
                              {{0, 2}, 6, 0, at_alpha(rgb(0x22, 0x44, 0x60), 70)});
  }
  const Rgba8 top{scaled_channel(base.r, 1.16f), scaled_channel(base.g, 1.16f), scaled_channel(base.b, 1.16f), 255};
  const Rgba8 bottom{scaled_channel(base.r, 0.84f), scaled_channel(base.g, 0.84f), scaled_channel(base.b, 0.84f), 214};
  add_mesh(list, gradient_rounded_rect_mesh(r, {rad, rad, rad, rad}, top, bottom));
  if (pressed) platform::gui::stroke_rect(list, r.min, r.max, at_alpha(kAccent, 240), static_cast<float>(radius), 1.2f);
  else platform::gui::stroke_rect(list, r.min, r.max, kRim, static_cast<float>(radius), 1.0f);
  paint_gloss(list, r, pressed ? 55 : 90);

  if (b.circle && b.glyph.empty()) {
    const float half = std::min(r.width(), r.height()) / 2;
    list->AddCircleFilled(c, 0.34f * half, to_vertex_color(pressed ? at_alpha(kWhite, 120) : at_alpha(kAccent, 70)), 24);
  } else if (is_arrow(b.glyph)) {
    paint_arrow(list, b.glyph, c, b.glyph_size, ink);
  } else if (!b.glyph.empty()) {
    text_centred(list, ctx.fonts().font(theme::kDisplayNunito, b.glyph_size), b.glyph_size, c, ink, b.glyph);
  }
  return mouse_held;
}

}  // namespace

float device_scale(ImVec2 area, bool integer_scaling) {
  return finish_scale(smaller((area.x - 352) / kLcdW, (area.y - 144) / kLcdH), integer_scaling);
}

float fullscreen_scale(ImVec2 area, bool integer_scaling) {
  return finish_scale(smaller(area.x / kLcdW, area.y / kLcdH), integer_scaling);
}

DeviceLayout device_layout(Rect area, bool integer_scaling) {
  DeviceLayout l;
  l.scale = device_scale({area.width(), area.height()}, integer_scaling);
  const ImVec2 c = centre_of(area);
  l.body = centred(c, {kLcdW * l.scale + 324, kLcdH * l.scale + 116});
  const float lcd_w = kLcdW * l.scale, lcd_h = kLcdH * l.scale;
  const float left = c.x - lcd_w / 2, top = l.body.min.y + 38;
  l.lcd = {{left, top}, {left + lcd_w, top + lcd_h}};
  const float mid_y = top + lcd_h / 2;
  l.dpad = {l.lcd.min.x - 95, mid_y};
  l.action = {l.lcd.max.x + 95, mid_y + 16};
  return l;
}

Rect fullscreen_lcd_rect(Rect area, bool integer_scaling) {
  const float s = fullscreen_scale({area.width(), area.height()}, integer_scaling);
  return centred(centre_of(area), {kLcdW * s, kLcdH * s});
}

std::array<OnScreenButton, 12> on_screen_buttons(const DeviceLayout& l) {
  const Rect L = l.lcd;
  const ImVec2 D = l.dpad;
  const float cx = (L.min.x + L.max.x) / 2;
  auto rounded = [](std::string_view label, std::string_view glyph, float radius, ImVec2 size, ImVec2 centre,
                    float glyph_size, std::uint8_t button) {
    return OnScreenButton{label, glyph, false, radius, centred(centre, size), glyph_size, button};
  };
  auto circle = [](std::string_view label, std::string_view glyph, float side, ImVec2 centre, float glyph_size,
                   std::uint8_t button) {
    return OnScreenButton{label, glyph, true, 0, centred(centre, {side, side}), glyph_size, button};
  };
  return {{
      rounded("D-pad up", kUp, 8, {34, 34}, {D.x, D.y - 34}, 15, 0),
      rounded("D-pad down", kDown, 8, {34, 34}, {D.x, D.y + 34}, 15, 1),
      rounded("D-pad left", kLeft, 8, {34, 34}, {D.x - 34, D.y}, 15, 2),
      rounded("D-pad right", kRight, 8, {34, 34}, {D.x + 34, D.y}, 15, 3),
      circle("Screen top-left", "", 22, {L.min.x - 29, L.min.y + 9}, 10, 8),
      circle("Screen bottom-left", "", 22, {L.min.x - 29, L.max.y - 9}, 10, 10),
      circle("Screen top-right", "", 22, {L.max.x + 29, L.min.y + 9}, 10, 9),
      circle("Screen bottom-right", "", 22, {L.max.x + 29, L.max.y - 9}, 10, 11),
      rounded("Menu", "MENU", 13, {58, 26}, {L.max.x + 95, L.min.y + 13}, 10.5f, 5),
      circle("Action", "A", 54, l.action, 17, 12),
      rounded("Power", "POWER", 13, {72, 26}, {cx - 55, L.max.y + 45}, 10.5f, 4),
      rounded("Mute", "MUTE", 13, {72, 26}, {cx + 55, L.max.y + 45}, 10.5f, 13),
  }};
}

int button_corner_radius(const OnScreenButton& b) {
  const float r = b.circle ? std::min(b.rect.width(), b.rect.height()) / 2 : b.radius;
  return static_cast<int>(std::clamp(r, 0.0f, 255.0f));
}

std::array<ImVec2, 110> body_speckles(Rect body) {
  std::array<ImVec2, 110> out{};
  for (int j = 0; j < 110; ++j) {
    const float t = static_cast<float>(194 + j);
    const float u = std::fabs(fraction(43758.547f * std::sin(1.7f * t + 0.3f)));
    const float v = std::fabs(fraction(43758.547f * std::sin(2.31f * t + 4.0f)));
    out[static_cast<std::size_t>(j)] = {body.min.x + u * body.width(), body.min.y + v * body.height()};
  }
  return out;
}

std::optional<KeyCode> bound_key(const Bindings& bindings, std::uint8_t button) {
  const auto it = std::find_if(bindings.begin(), bindings.end(), [&](const ControlBinding& b) { return b.button == button; });
  return it == bindings.end() ? std::nullopt : it->key;
}

std::string button_hover_text(const OnScreenButton& button, const Bindings& bindings) {
  if (const auto key = bound_key(bindings, button.button)) return fmt::format("{}: {}", button.label, key_name(*key));
  return fmt::format("{}: no key bound", button.label);
}

std::string power_hint_text(const Bindings& bindings) {
  const auto key = bound_key(bindings, 4);
  return fmt::format("POWER{} wakes the device.", key ? fmt::format(" ({})", key_name(*key)) : std::string());
}

bool power_hint_due(std::optional<std::chrono::steady_clock::time_point> dark_since,
                    std::chrono::steady_clock::time_point now) {
  return dark_since && now - *dark_since > std::chrono::seconds(3);
}

void paint_power_hint(const platform::gui::Context& ctx, ImDrawList* list, Rect lcd, const Bindings& bindings) {
  text_centred(list, ctx.fonts().font(theme::kProportional, 13), 13, centre_of(lcd), Rgba8{90, 90, 90, 90},
               power_hint_text(bindings));
}

std::uint16_t device_view_ui(const platform::gui::Context& ctx, Rect area, const DeviceViewInput& in) {
  const DeviceLayout l = device_layout(area, in.integer_scaling);
  const Rect B = l.body;
  ImDrawList* list = ImGui::GetWindowDrawList();

  platform::gui::add_shadow(list, B.min, B.max, 30, {{0, 14}, 42, 0, at_alpha(rgb(0x24, 0x48, 0x64), 80)});
  const Rect glow = grown(B, 2);
  platform::gui::add_shadow(list, glow.min, glow.max, 32, {{0, 0}, 34, 0, at_alpha(rgb(0x5D, 0xC4, 0xF4), 60)});
  add_mesh(list, gradient_rounded_rect_mesh(B, {30, 30, 30, 30}, at_alpha(kWhite, 214), at_alpha(rgb(0xDB, 0xEC, 0xF8), 182)));
  const ImU32 speckle = to_vertex_color(at_alpha(rgb(0x7D, 0xB4, 0xD8), 26));
  for (const ImVec2 p : body_speckles(B)) list->AddRectFilled(p, {p.x + 1, p.y + 1}, speckle);
  platform::gui::stroke_rect(list, B.min, B.max, kRim, 30, 1.2f);
  const Rect inner = grown(B, -2);
  platform::gui::stroke_rect(list, inner.min, inner.max, at_alpha(kWhite, 170), 28, 1.0f);
  list->AddLine({B.min.x + 23.1f, B.min.y + 1}, {B.max.x - 23.1f, B.min.y + 1}, to_vertex_color(at_alpha(kWhite, 240)), 1.0f);
  paint_device_shell(list, l.lcd, in.lcd);
  if (in.power_hint && in.bindings) paint_power_hint(ctx, list, l.lcd, *in.bindings);

  const Rgba8 base_fill = rgb(0x93, 0xB6, 0xD0);
  list->AddCircleFilled(l.dpad, 54, to_vertex_color(at_alpha(base_fill, 70)), 64);
  list->AddCircle(l.dpad, 54, to_vertex_color(kRim), 64, 1.0f);
  list->AddCircleFilled(l.dpad, 24, to_vertex_color(rgb(0xCD, 0xEA, 0xFA)), 48);
  list->AddCircle(l.dpad, 24, to_vertex_color(kRim), 48, 1.0f);
  list->AddCircleFilled(l.action, 36, to_vertex_color(at_alpha(base_fill, 60)), 48);
  list->AddCircle(l.action, 36, to_vertex_color(kRim), 48, 1.0f);

  std::uint16_t mouse = 0;
  ImGui::PushID("device-view");
  for (const OnScreenButton& b : on_screen_buttons(l))
    if (button_ui(ctx, list, b, in)) mouse = static_cast<std::uint16_t>(mouse | (1u << b.button));
  ImGui::PopID();
  return mouse;
}

void fullscreen_overlay_ui(const platform::gui::Context& ctx, Rect area, const DeviceViewInput& in) {
  const Rect lcd = fullscreen_lcd_rect(area, in.integer_scaling);
  ImDrawList* list = ImGui::GetWindowDrawList();
  if (in.lcd) list->AddImage(in.lcd, lcd.min, lcd.max, {0, 0}, {1, 1}, IM_COL32_WHITE);
  if (in.power_hint && in.bindings) paint_power_hint(ctx, list, lcd, *in.bindings);
  const ImVec2 motion = ImGui::GetIO().MouseDelta;
  if (motion.x != 0 || motion.y != 0) {
    constexpr std::string_view kText = "Esc to leave fullscreen";
    const ImFont* font = ctx.fonts().font(theme::kProportional, 13);
    const ImVec2 extent = font->CalcTextSizeA(13, FLT_MAX, 0, kText.data(), kText.data() + kText.size());
    const float cx = (area.min.x + area.max.x) / 2;
    list->AddText(font, 13, {cx - extent.x / 2, area.max.y - 24 - extent.y}, to_vertex_color(Rgba8{140, 140, 140, 140}),
                  kText.data(), kText.data() + kText.size());
  }
}

}  // namespace desktop
