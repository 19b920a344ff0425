#pragma once
// Starting and watching the 3D client ("browser"), a program outside this system with a
// fixed command line. The password travels on that command line because it is the client's
// only way to sign in; it is never logged here.

#include <cerrno>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_guard.hpp"

namespace pocklet_sync::game {

// The host the client is told to connect to (not the sync server's host). A placeholder
// under a reserved name until the production world host is known.
inline constexpr std::string_view kWorldHost = "world.pocklet.example";
inline constexpr std::string_view kWorldPort = "6672";
inline constexpr std::string_view kClientName = "browser";
inline constexpr std::string_view kClientInBundle = "Glimvale Browser.app/Contents/MacOS/browser";

struct GameProgram {
  std::filesystem::path program;
  std::filesystem::path working_dir;
};

// exe_dir/browser when it exists (of any kind); else, when exe_dir has a third ancestor A
// and A/"Glimvale Browser.app/Contents/MacOS/browser" exists, that program in A; else
// exe_dir/browser in exe_dir (whose start then fails).
GameProgram choose_game_program(const std::filesystem::path& exe_dir);

// --username=, --password=, --domain=, --port=6672, --hide-login-menu, --no-arena.
std::vector<std::string> game_arguments(std::string_view user_name, std::string_view password);

struct LaunchError {
  std::filesystem::path program;
  int error = 0;  // errno of the failed start
  // "failed to start {program}: {system text}".
  std::string text() const;
};

// Starts the client with its standard streams on the null device and the environment
// inherited; returns as soon as the process exists.
std::expected<platform::ChildGuard, LaunchError> start_game(const std::filesystem::path& exe_dir,
                                                            std::string_view user_name, std::string_view password);

enum class GameWatch { Running, Exited };

// Asks without waiting whether the client has ended. Ended: the guard is released and
// "game process exited, starting logoff" is logged. When the system cannot say, the guard
// is released without killing, a warning is logged and the client counts as exited, so the
// run goes on to the download instead of waiting for ever.
GameWatch watch_game(std::optional<platform::ChildGuard>& game);

}  // namespace pocklet_sync::game
