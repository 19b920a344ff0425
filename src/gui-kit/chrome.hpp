#pragma once
// The window rules of the suite's fixed windows (the sync window, the firmware updater's and
// the launcher): the fixed-size rule, the application menu's actions as keyboard shortcuts
// (Linux has no global menu bar), the window's options and the suite's look on a new window.
// Their title strip is title_strip.hpp.

#include "gui-kit/theme.hpp"
#include "platform/gui/window.hpp"

#include <imgui.h>

#include <string>
#include <string_view>

namespace gui_kit::chrome {

inline constexpr float kTitleStripHeight = 26.0f;

// The fixed-size rule, every frame: on the first frame (`configured` false) not resizable,
// minimum and maximum inner size `size`, title-bar buttons close and minimise only; then a
// maximised window is restored and set back to `size`, and a content size off by more than
// 1.5 points is set back.
void keep_fixed_size(platform::gui::WindowControl& window, bool& configured, ImVec2 size);

// The application menu's actions as shortcuts: Ctrl+Q quit, Ctrl+H hide, F1 About.
struct MenuKeys {
  bool quit = false;
  bool hide = false;
  bool about = false;
};
MenuKeys menu_shortcuts();

// The options of the suite's fixed 576 x 367.2-point windows with 4x multisampling, the
// suite's icon and fonts at `zoom`; an icon that cannot be decoded is logged under
// `log_target` and left out.
platform::gui::WindowOptions fixed_window_options(std::string title, std::string app_id, std::string_view log_target,
                                                  float zoom);

// The suite's fonts at `zoom`.
platform::gui::FontRequest font_request(float zoom);

// A program's window from start to close, with the test hooks the environment sets: the exit
// status, 1 with the reason on standard error when the window could not run.
int run_window(platform::gui::WindowOptions options, const platform::gui::AppCreator& creator);

// The suite's look on a new window: its fonts at `zoom`, the theme's style, keyboard
// activation of the focused button, and the logo uploaded (none when the window cannot hold
// textures or the picture cannot be decoded).
struct Logo {
  ImTextureID texture{};
  ImVec2 size{};
};
Logo set_up_window_look(platform::gui::CreationContext& creation, float zoom);

}  // namespace gui_kit::chrome
