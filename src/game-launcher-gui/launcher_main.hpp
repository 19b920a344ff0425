#pragma once
// The launcher's entry: logging, its own path, the install root and update state folder, the
// single-instance lock (a second launcher on the same root exits at once with status 0), the
// update check, then the fixed window until it closes.

#include "game-launcher-gui/launcher_app.hpp"

namespace game_launcher_gui {

// The window's options: title, application id, the fixed 912 x 485.1 size, no decorations,
// 4x multisampling and the icon.
platform::gui::WindowOptions launcher_window_options();

// The services of the installed program: the update check against the update service, the
// relaunch, the community link and the account service.
LauncherServices program_services(const std::filesystem::path& install_root);

int launcher_main(int argc, char** argv);

}  // namespace game_launcher_gui
