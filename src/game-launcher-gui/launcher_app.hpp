#pragma once
// The launcher's application on the kit's window shell: everything the window shows and every
// channel and handle the frame reads. Each frame the logic pass drains the update check and
// reaps children; the screen pass draws the panel, the modal, the splash and the repair window,
// and acts on what the user did; the shell adds the background, the title strip (in front of
// everything, fading in as the splash fades out) and the menu's shortcuts.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "game-launcher-gui/art.hpp"
#include "game-launcher-gui/launcher_view.hpp"
#include "game-launcher-gui/modals.hpp"
#include "game-launcher-gui/panel.hpp"
#include "game-launcher/account_client.hpp"
#include "game-launcher/community_link.hpp"
#include "game-launcher/update_driver.hpp"
#include "game-launcher/child_registry.hpp"
#include "game-launcher/client_launch.hpp"
#include "game-launcher/settings.hpp"
#include "gui-kit/window_shell.hpp"
#include "platform/gui/window.hpp"
#include "platform/unique_fd.hpp"

namespace game_launcher_gui {

inline const ImVec2 kContentSize{760.0f, 404.25f};
inline constexpr float kZoom = 1.2f;
inline constexpr float kTitleBarHeight = 26.0f;
inline constexpr std::string_view kSettingsErrorTitle = "Couldn't Save Settings";

// The launcher's fonts: its families at kZoom.
platform::gui::FontRequest launcher_font_request();

// What the launcher reaches outside its window; main wires the real ones, tests their own.
struct LauncherServices {
  // Starts one update check of the install root and returns its messages.
  std::function<game_launcher::UpdateReceiver(const std::filesystem::path&)> start_update_check;
  // Closes the lock, starts a new launcher and ends this process (status 0); never returns in
  // the program.
  std::function<void(platform::UniqueFd& lock)> relaunch;
  // Opens the community link off the window's thread; its one result arrives on the channel.
  std::function<common::Receiver<game_launcher::LinkResult>()> open_community_link;
  AccountRequests accounts;
  // Stops the background threads as the window goes and returns once each has ended, except
  // one blocked where no stop reaches it, which is left to the program's end. Threads that must
  // finish (an update changing the tree) are waited for.
  std::function<void()> stop_work;
};

struct LauncherHandover {
  std::optional<game_launcher::UpdateReceiver> update_rx;
  std::filesystem::path install_root;
  game_launcher::SharedChildRegistry children;
  platform::UniqueFd lock;
};

class LauncherApp final : public gui_kit::WindowShell {
 public:
  LauncherApp(platform::gui::CreationContext& creation, LauncherHandover handover, LauncherServices services);
  ~LauncherApp() override;

  std::array<float, 4> clear_color() const override;

  UpdateView update_view() const { return view_of(state_); }
  const game_launcher::UpdateState& update_state() const { return state_; }
  const SplashPhase& splash() const { return splash_; }
  LauncherModal& modal() { return modal_; }
  const std::optional<game_launcher::LaunchWatch>& launch_watch() const { return launch_watch_; }
  bool pocklet_sync() const { return pocklet_sync_; }
  int lock_fd() const { return lock_.get(); }
  float account_card_bottom() const { return account_card_bottom_; }

 private:
  void take_messages(platform::gui::Context& ctx, platform::gui::WindowControl& window) override;
  void open_about() override;
  void frame_start(platform::gui::Context& ctx, double now, double dt) override;
  void views(platform::gui::Context& ctx, platform::gui::WindowControl& window, ImDrawList* list,
             const ImRect& area) override;
  void overlays(platform::gui::Context& ctx, platform::gui::WindowControl& window) override;
  void act(platform::gui::Context& ctx, platform::gui::WindowControl& window) override;
  double title_strip_opacity() const override { return 1 - splash_opacity_; }

  void poll_update(double now);
  void act_on_panel(const PanelActions& actions, platform::gui::WindowControl& window);
  void save_settings();
  void show_error(std::string title, std::string message);
  bool repair_window();

  LauncherServices services_;
  std::optional<game_launcher::UpdateReceiver> update_rx_;
  std::optional<common::Receiver<game_launcher::LinkResult>> link_rx_;
  std::filesystem::path install_root_;
  game_launcher::SharedChildRegistry children_;
  platform::UniqueFd lock_;
  game_launcher::UpdateState state_;
  SplashPhase splash_;
  std::optional<double> splash_shown_at_;
  LauncherModal modal_;
  std::optional<game_launcher::LaunchWatch> launch_watch_;
  game_launcher::GameClient client_ = game_launcher::GameClient::Glimvale;
  bool pocklet_sync_ = false;
  bool keep_windows_ = false;
  float account_card_bottom_ = 0;
  bool layout_checked_ = false;
  LauncherArt art_;
  double now_ = 0;              // this frame's window clock
  bool interactive_ = false;    // the panel takes input (the splash is not up)
  PanelActions actions_;        // what the user did in this frame's panel
  double splash_opacity_ = 1;   // this frame's
};

}  // namespace game_launcher_gui
