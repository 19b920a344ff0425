#pragma once
// The splash that covers the window while the installation check runs: the pale gradient with
// its haze and scan lines, the pulsing logo with its reflection, the title, and the status
// line with its progress bar.

#include <imgui.h>
#include <imgui_internal.h>

#include "game-launcher-gui/art.hpp"
#include "game-launcher-gui/launcher_view.hpp"
#include "platform/gui/context.hpp"

namespace game_launcher_gui {

// Draws the splash over `r` at full opacity (the caller fades it); `now` is the window clock.
void draw_splash(platform::gui::Context& ctx, ImDrawList* list, const ImRect& r, const LauncherArt& art,
                 const UpdateView& view, const SplashPhase& splash, double now);

}  // namespace game_launcher_gui
