#include <thread>

#include "game-launcher-gui/launcher_main.hpp"

namespace game_launcher_gui {

LauncherServices program_services() {
  LauncherServices services;
  // Placeholder until the update driver is wired: the check ends at once as offline.
  services.start_update_check = [](const std::filesystem::path&) {
    auto [tx, rx] = common::channel<UpdateMessage>();
    UpdateMessage done;
    done.kind = UpdateMessage::Kind::Finished;
    done.outcome.kind = UpdateOutcome::Kind::Offline;
    done.outcome.text = "no update service configured";
    (void)tx.send(std::move(done));
    return std::move(rx);
  };
  services.relaunch = [] { std::exit(0); };
  return services;
}

}  // namespace game_launcher_gui
