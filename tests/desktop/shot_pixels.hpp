#pragma once
// Reading colours out of the emulator's screenshots.

#include <algorithm>
#include <cstdlib>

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

}  // namespace desktop_test
