#include "game-launcher-gui/launcher_main.hpp"
#include "game-launcher/relaunch.hpp"

namespace game_launcher_gui {

LauncherServices program_services(const std::filesystem::path& install_root,
                                  std::shared_ptr<game_launcher::BackgroundWork> work) {
  LauncherServices services;
  services.stop_work = [work] { (void)work->stop_and_join(kStopGrace); };
  services.start_update_check = [work](const std::filesystem::path& root) {
    return game_launcher::start_update_check(*work, root);
  };
  services.relaunch = [](platform::UniqueFd& lock) { game_launcher::relaunch_launcher(lock); };
  services.open_community_link = [work] {
    return game_launcher::start_open_community_link(*work, game_launcher::kCommunityLink);
  };
  const game_launcher::AccountEndpoint endpoint = game_launcher::default_account_endpoint(install_root);
  services.accounts.create = [work, endpoint](game_launcher::AccountSender tx, std::string username,
                                              std::string password) {
    return game_launcher::submit_create_account(*work, std::move(tx), endpoint, std::move(username),
                                                std::move(password));
  };
  services.accounts.change = [work, endpoint](game_launcher::AccountSender tx, std::string username,
                                              std::string old_password, std::string new_password) {
    return game_launcher::submit_change_password(*work, std::move(tx), endpoint, std::move(username),
                                                 std::move(old_password), std::move(new_password));
  };
  return services;
}

}  // namespace game_launcher_gui
