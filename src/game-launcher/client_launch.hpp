#pragma once
// The client card's launch and the watch on what it started: the launcher's windows step
// aside while the client runs and come back in the first pass after it has ended.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "game-launcher/child_registry.hpp"
#include "game-launcher/settings.hpp"
#include "game-launcher/update_state_kind.hpp"

namespace game_launcher {

struct LaunchWatch {
  std::string key;
  pid_t pid = -1;
};

// Starts the 3D world client, or the sync program in its place when the switch is on, and
// returns the watch to set. Lumenreach gives "Lumenreach is only available on Windows.".
std::expected<LaunchWatch, std::string> launch_client(GameClient client, bool pocklet_sync, UpdateStateKind state,
                                                      const std::filesystem::path& install_root,
                                                      ChildRegistry& children);

// The children part of a frame: reaps ended children, then clears the watch when its process
// is no longer registered. True when the watch ended in this pass (the windows come back).
bool poll_children(ChildRegistry& children, std::optional<LaunchWatch>& watch);

}  // namespace game_launcher
