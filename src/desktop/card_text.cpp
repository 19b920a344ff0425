/*
 * Turns second counts into coarse labels by integer division, so partial units are dropped, and
 * shortens a name by trying ever longer prefixes against a width. The font overload only supplies
 * a measuring callback to the general one, which keeps the cutting independent of ImGui.
 */
#include "desktop/card_text.hpp"

#include <fmt/format.h>

namespace desktop {

std::string format_play_time(std::uint64_t s) {
  // 3725 s gives 3725 / 3600 = 1 and 125 / 60 = 2, so "1h 02m"; there is no larger unit, so 100
  // hours read "100h 00m".
  if (s >= 3600) return fmt::format("{}h {:02}m", s / 3600, (s % 3600) / 60);
  if (s >= 60) return fmt::format("{}m", s / 60);
  return "<1m";
}

std::string format_last_played(std::uint64_t now, std::uint64_t last) {
  // Must precede the subtraction: the values are unsigned, so a last time ahead of now would wrap
  // to a huge age.
  if (last == 0 || last > now) return "just now";
  const std::uint64_t d = now - last;
  if (d < 60) return "just now";
  if (d < 3'600) return fmt::format("{}m ago", d / 60);
  if (d < 86'400) return fmt::format("{}h ago", d / 3'600);
  if (d < 2'592'000) return fmt::format("{}d ago", d / 86'400);
  return fmt::format("{}mo ago", d / 2'592'000);
}

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Bytes of the UTF-8 sequence starting at text[i]; a stray byte counts as one character.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // Counts only continuation bytes really present, so a truncated sequence ends early; the result
  // is at least 1, which keeps the caller's loop advancing.
  std::size_t len = 1;
  while (len < n && i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
  return len;
}

}  // namespace

std::string elide_to_width(std::string_view text, float width, const std::function<float(std::string_view)>& measure) {
  if (measure(text) <= width) return std::string(text);
  // The fallback, returned even when the ellipsis alone is wider than width.
  std::string result(kEllipsis);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = sequence_length(text, i);
    const std::string next = std::string(text.substr(0, i + len)) + std::string(kEllipsis);
    if (measure(next) > width) break;
    result = next;
    i += len;
  }
  return result;
}

std::string elide_to_width(std::string_view text, const ImFont* font, float size, float width) {
  return elide_to_width(text, width, [&](std::string_view t) {
    return font->CalcTextSizeA(size, FLT_MAX, 0.0f, t.data(), t.data() + t.size()).x;
  });
}

}  // namespace desktop
