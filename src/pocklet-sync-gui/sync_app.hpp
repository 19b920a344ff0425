#pragma once
// The sync window's application on the kit's window shell: the session worker with its two
// channels, the display state the worker's events make, the views, the modals, the close guard
// while the game runs or the handheld is written, and the user's actions sent as commands.

#include "gui-kit/theme.hpp"
#include "gui-kit/window_shell.hpp"
#include "gui-kit/worker_link.hpp"
#include "platform/gui/window.hpp"
#include "pocklet-device/socket_interrupt.hpp"
#include "pocklet-sync-gui/view_state.hpp"
#include "pocklet-sync-gui/views.hpp"
#include "pocklet-sync/messages.hpp"
#include "pocklet-sync/settings.hpp"

#include <functional>

namespace pocklet_sync_gui {

inline constexpr float kZoom = 1.2f;
inline const ImVec2 kContentSize{480.0f, 306.0f};
inline constexpr float kTitleStripHeight = gui_kit::chrome::kTitleStripHeight;

// The body of the worker thread (the session worker in the program, a script in tests). The
// window fires the interrupt as it closes, before it sends Quit (pocklet_sync::session).
using WorkerMain = std::function<void(pocklet_sync::CommandReceiver, pocklet_sync::EventSender,
                                      pocklet_sync::SyncSettings, pocklet_device::SocketInterrupt)>;

class SyncApp final : public gui_kit::WindowShell {
 public:
  // Installs fonts and style, creates the channels and starts the worker thread.
  SyncApp(platform::gui::CreationContext& creation, pocklet_sync::SyncSettings settings, WorkerMain worker);
  ~SyncApp() override;  // ends the worker's exchange with the handheld, sends Quit and joins it

  std::array<float, 4> clear_color() const override;

  const SyncView& view() const { return view_; }
  SyncView& view() { return view_; }
  bool show_about() const { return show_about_; }
  bool show_quit_confirm() const { return quit_prompt(); }
  const gui_kit::theme::ThemePalette& palette() const { return palette_; }
  // Ends the worker and joins it (also run by the destructor). An exchange with the helper
  // or an emulator endpoint that blocks the worker is cut short first, so closing never
  // waits for an answer that may not come.
  void shutdown_session_thread();

 private:
  void take_messages(platform::gui::Context& ctx, platform::gui::WindowControl& window) override;
  bool close_needs_asking() const override { return view_.game_running || view_.saving; }
  gui_kit::QuitQuestion quit_question() const override;
  void quit_anyway_chosen() override;
  void open_about() override { show_about_ = true; }
  void frame_start(platform::gui::Context& ctx, double now, double dt) override;
  void views(platform::gui::Context& ctx, platform::gui::WindowControl& window, ImDrawList* list,
             const ImRect& area) override;
  void overlays(platform::gui::Context& ctx, platform::gui::WindowControl& window) override;
  void act(platform::gui::Context& ctx, platform::gui::WindowControl& window) override;

  void send(pocklet_sync::SyncCommand command) { worker_.send(std::move(command)); }

  pocklet_device::SocketInterrupt interrupt_;
  gui_kit::WorkerLink<pocklet_sync::SyncCommand, pocklet_sync::SyncEvent> worker_{pocklet_sync::SyncCommand::Quit{}};
  SyncView view_;
  views::PanelFlags flags_;  // what the user did in this frame's views
  gui_kit::theme::ThemePalette palette_ = gui_kit::theme::default_palette();
  platform::gui::Rgba8 clear_color_ = gui_kit::theme::kInitialClearColor;
  bool show_about_ = false;
  bool windows_minimized_ = false;
  bool wayland_display_ = false;
};

// The window's description (title, id, fixed size, icon) for the event loop.
platform::gui::WindowOptions sync_window_options();

}  // namespace pocklet_sync_gui
