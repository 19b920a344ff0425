#pragma once
// The emulator window's look: a light theme with deep-navy text, a sky-blue accent and
// translucent white panels, three embedded faces in named families and five text styles.

#include <string_view>
#include <vector>

#include "platform/gui/color.hpp"
#include "platform/gui/context.hpp"
#include "platform/gui/fonts.hpp"

namespace desktop::theme {

using platform::gui::Rgba8;

inline constexpr Rgba8 kText = platform::gui::rgb(0x0E, 0x2A, 0x3F);
inline constexpr Rgba8 kAccent = platform::gui::rgb(0x17, 0x9A, 0xDD);
inline constexpr Rgba8 kErrorAccent = platform::gui::rgb(0xD6, 0x3D, 0x51);
inline constexpr Rgba8 kLink = platform::gui::rgb(0x0F, 0x7C, 0xB6);
inline constexpr Rgba8 kOutline = platform::gui::rgb(0x9F, 0xB9, 0xCC);

inline constexpr std::string_view kProportional = "proportional";
inline constexpr std::string_view kDisplayNunito = "display_nunito";
inline constexpr std::string_view kJetbrainsMono = "jetbrains_mono";

struct TextStyle {
  std::string_view family;
  float size;
};
inline constexpr TextStyle kSmall{kProportional, 11.5f};
inline constexpr TextStyle kBody{kProportional, 14.5f};
inline constexpr TextStyle kButton{kProportional, 14.5f};
inline constexpr TextStyle kHeading{kDisplayNunito, 23.0f};
inline constexpr TextStyle kMonospace{kJetbrainsMono, 13.5f};

std::vector<platform::gui::FontFamily> font_families();
std::vector<float> font_sizes();
// The window's fonts: the suite's faces in the families above.
platform::gui::FontRequest font_request();
// Installs the style (spacing, colours, rounding) in the current toolkit context.
void apply_style();
// The toolkit colour for a premultiplied colour of the theme.
unsigned imgui_color(Rgba8 c);

}  // namespace desktop::theme
