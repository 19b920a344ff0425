#pragma once
// The launcher's pictures (rendered from the suite's SVG artwork at build time, embedded,
// uploaded once when the window is created) and its font families.

#include <imgui.h>

#include <vector>

#include "platform/gui/fonts.hpp"
#include "platform/gui/window.hpp"

namespace game_launcher_gui {

struct Picture {
  ImTextureID texture{};
  explicit operator bool() const { return texture != ImTextureID{}; }
};

struct LauncherArt {
  Picture logo, splash, vrel2, cinema, renewbox, hearthline, account_plus, account_key;
};

// Uploads every picture; one that cannot be decoded (or a window without textures) stays empty.
LauncherArt upload_art(platform::gui::CreationContext& creation);

// The window icon: the product logo.
std::optional<platform::gui::Image> window_icon();

// "inter_only", "display_nunito" and "jetbrains_mono_ui" with the proportional family
// (Nunito first), at the sizes the launcher's screens use.
std::vector<platform::gui::FontFamily> launcher_font_families();

// Draws a picture fitted to `rect` (nothing when it is empty).
void draw_picture(ImDrawList* list, const Picture& picture, ImVec2 min, ImVec2 max, ImU32 tint = IM_COL32_WHITE);

}  // namespace game_launcher_gui
