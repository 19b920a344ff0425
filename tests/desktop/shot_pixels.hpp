#pragma once
// Reading colours out of the emulator's screenshots.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "platform/gui/color.hpp"
#include "platform/gui/png.hpp"

namespace desktop_test {

struct Rgb {
  int r, g, b;
};
inline Rgb at(const platform::gui::Image& image, int x, int y) {
  const auto p = image.pixel(x, y);
  return {static_cast<int>(p >> 24), static_cast<int>((p >> 16) & 255), static_cast<int>((p >> 8) & 255)};
}
inline bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}
// Pixels within `tolerance` of `colour` in the box of half-size `half` around (x, y).
inline int count_near(const platform::gui::Image& image, int x, int y, int half, Rgb colour, int tolerance = 6) {
  int n = 0;
  for (int yy = std::max(0, y - half); yy <= std::min(image.height - 1, y + half); ++yy)
    for (int xx = std::max(0, x - half); xx <= std::min(image.width - 1, x + half); ++xx)
      n += near(at(image, xx, yy), colour, tolerance);
  return n;
}
inline Rgb rgb_of(platform::gui::Rgba8 c) { return {c.r, c.g, c.b}; }
// The most frequent bright, coloured value of a picture (neither dark nor near white): the
// firmware's accent colour on its screen.
inline std::uint32_t accent_colour(const platform::gui::Image& lcd) {
  std::map<std::uint32_t, int> counts;
  for (int y = 0; y < lcd.height; ++y)
    for (int x = 0; x < lcd.width; ++x) {
      const auto p = lcd.pixel(x, y);
      const int r = p >> 24, g = (p >> 16) & 255, b = (p >> 8) & 255;
      if (r + g + b > 200 && !(r > 200 && g > 200 && b > 200)) ++counts[p];
    }
  return std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
}

}  // namespace desktop_test
