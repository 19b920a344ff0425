#pragma once
// The texts of a save card: the time played, the time since the save was last played, and a
// name shortened to a width by whole characters.

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace desktop {

// "<1m", "{}m" or "{}h {:02}m".
std::string format_play_time(std::uint64_t seconds);
// "just now", "{}m ago", "{}h ago", "{}d ago" or "{}mo ago" (months of 30 days); a last time of
// 0 (never) or in the future is "just now".
std::string format_last_played(std::uint64_t now, std::uint64_t last);

// The whole text when it fits `width`, else the longest run of leading whole characters
// followed by "…" that fits, or "…" alone. `measure` gives a text's width in one line.
std::string elide_to_width(std::string_view text, float width, const std::function<float(std::string_view)>& measure);
// The same, measured in a toolkit font at a size.
std::string elide_to_width(std::string_view text, const ImFont* font, float size, float width);

}  // namespace desktop
