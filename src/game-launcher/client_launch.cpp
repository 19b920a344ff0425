#include "game-launcher/client_launch.hpp"

#include <fmt/format.h>

#include "game-launcher/programs.hpp"

namespace game_launcher {

std::expected<LaunchWatch, std::string> launch_client(GameClient client, bool pocklet_sync, UpdateStateKind state,
                                                      const std::filesystem::path& install_root,
                                                      ChildRegistry& children) {
  if (client == GameClient::Lumenreach) {
    return std::unexpected(fmt::format("{} is only available on Windows.", "Lumenreach"));
  }
  const auto entry = *find_program(pocklet_sync ? "pocklet-sync" : "browser");
  auto pid = launch_program(state, install_root, children, entry.folder, entry.id, entry.registry_key,
                            entry.display_name);
  if (!pid) return std::unexpected(pid.error());
  return LaunchWatch{std::string(entry.registry_key), *pid};
}

bool poll_children(ChildRegistry& children, std::optional<LaunchWatch>& watch) {
  reap_registry(children);
  if (!watch || registry_has_child(children, watch->key, watch->pid)) return false;
  watch.reset();
  return true;
}

}  // namespace game_launcher
