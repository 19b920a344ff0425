#pragma once
// The launcher's entry: logging, its own path, the install root and update state folder, the
// single-instance lock (a second launcher on the same root exits at once with status 0), the
// update check, then the fixed window until it closes.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "game-launcher-gui/launcher_app.hpp"
#include "game-launcher/background_work.hpp"

namespace game_launcher_gui {

// The window's options: title, application id, the fixed 912 x 485.1 size, no decorations,
// 4x multisampling (in the kept UI layer) and the icon.
platform::gui::WindowOptions launcher_window_options();

// The services of the installed program: the update check against the update service, the
// relaunch, the community link and the account service, their threads on `work`.
LauncherServices program_services(const std::filesystem::path& install_root,
                                  std::shared_ptr<game_launcher::BackgroundWork> work);

// How long a closing launcher waits for its background threads to stop (each ends at once at
// its waits) before it leaves one that is blocked where no stop reaches it.
inline constexpr std::chrono::milliseconds kStopGrace{1000};

// The launcher's log: "pocklet-tessarine.log" in the launcher's state folder. Standard error
// takes warnings by default (a second launcher says why it ends at once); the file also the
// launcher's own notes down to INFO.
inline constexpr std::string_view kLogFileName = "pocklet-tessarine.log";
inline constexpr std::string_view kDefaultLogFilter = "warn,game_launcher=info";
inline constexpr std::string_view kDefaultStderrFilter = "warn";
std::filesystem::path log_file_path();
common::log::Setup logging_setup();

// The answer to --help: what the program does, the environment it reads and where its log is.
std::string launcher_usage();

// Answers --help and --version (exit status 0, no window), refuses other arguments (2), or
// runs the launcher. The launcher starts itself again after an update with the arguments it
// was given, so a plain start stays a plain start. A lock that cannot be taken for another
// reason than a running launcher ends the start with status 1, its text on standard error and
// in an error box.
int launcher_main(int argc, char** argv);

}  // namespace game_launcher_gui
