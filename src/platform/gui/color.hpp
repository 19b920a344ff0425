#pragma once
// Colours of the GUI layer: 8-bit red, green, blue, alpha in premultiplied form, as the
// windows' palettes and widgets give them. The renderer blends with ONE, ONE_MINUS_SRC_ALPHA,
// so a colour drawn here composes exactly like a premultiplied colour.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace platform::gui {

struct Rgba8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend constexpr bool operator==(const Rgba8&, const Rgba8&) = default;
};

// Rounds half away from zero and clamps to 0..255.
constexpr std::uint8_t round_channel(double v) {
  const double rounded = v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
  return static_cast<std::uint8_t>(std::clamp(rounded, 0.0, 255.0));
}

constexpr Rgba8 rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }

// "Colour X at alpha a (unmultiplied)": X's red, green and blue paired with alpha a, then
// premultiplied (channel * a / 255, rounded).
constexpr Rgba8 with_alpha(Rgba8 c, std::uint8_t a) {
  return {round_channel(c.r * a / 255.0), round_channel(c.g * a / 255.0), round_channel(c.b * a / 255.0), a};
}
constexpr Rgba8 rgb_alpha(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return with_alpha(rgb(r, g, b), a);
}

// "Colour X × f": each of the four channels times f, plus 0.5, clamped to 0..255, truncated.
constexpr Rgba8 scaled(Rgba8 c, double f) {
  auto ch = [f](std::uint8_t v) {
    return static_cast<std::uint8_t>(std::clamp(v * f + 0.5, 0.0, 255.0));
  };
  return {ch(c.r), ch(c.g), ch(c.b), ch(c.a)};
}

// Luminance on the stored channel values (no linearisation).
constexpr double luminance(Rgba8 c) {
  return 0.2126 * c.r / 255.0 + 0.7152 * c.g / 255.0 + 0.0722 * c.b / 255.0;
}

inline constexpr Rgba8 kWhite{255, 255, 255, 255};
inline constexpr Rgba8 kTransparent{0, 0, 0, 0};

// The toolkit's vertex colour (ImU32, straight alpha): the renderer's vertex stage
// premultiplies again, so anti-aliasing fringes (alpha 0) stay black instead of glowing.
std::uint32_t to_vertex_color(Rgba8 c);

}  // namespace platform::gui
