#include "pocklet-sync-gui/sync_app.hpp"

#include "common/log.hpp"
#include "gui-kit/modal.hpp"

namespace pocklet_sync_gui {
namespace {

using pocklet_sync::SyncCommand;
using platform::gui::WindowCommand;
constexpr const char* kTarget = "pocklet_sync_gui::app";

constexpr std::string_view kQuitTitle = "Quit Pocklet Sync?";
constexpr std::string_view kQuitGameText =
    "The game is still running.\n\nIf you quit now, the game will close and the online progress from this session "
    "will not be saved to your handheld.";
constexpr std::string_view kQuitSavingText =
    "Your progress is still being saved to the handheld.\n\nIf you quit now, the data on the handheld may be left "
    "incomplete.";

gui_kit::ShellSpec shell_spec() {
  gui_kit::ShellSpec spec;
  spec.root_layer = "##pocklet_sync";
  spec.content_size = kContentSize;
  spec.log_target = kTarget;
  spec.grid_pace = gui_kit::GridBackground::Pace::Throttled;
  return spec;
}

}  // namespace

platform::gui::WindowOptions sync_window_options() {
  return gui_kit::chrome::fixed_window_options("Pocklet Sync", "pocklet-sync", kTarget, kZoom);
}

SyncApp::SyncApp(platform::gui::CreationContext& creation, pocklet_sync::SyncSettings settings, WorkerMain worker)
    : WindowShell(shell_spec()), wayland_display_(creation.wayland_display) {
  use_logo(gui_kit::chrome::set_up_window_look(creation, kZoom));
  worker_.start([worker = std::move(worker), settings = std::move(settings), interrupt = interrupt_](
                    pocklet_sync::CommandReceiver commands, pocklet_sync::EventSender events) mutable {
    worker(std::move(commands), std::move(events), std::move(settings), std::move(interrupt));
  });
  reset_to_idle(view_);
}

SyncApp::~SyncApp() { shutdown_session_thread(); }

void SyncApp::shutdown_session_thread() {
  interrupt_.interrupt();
  worker_.stop();
}

void SyncApp::take_messages(platform::gui::Context& ctx, platform::gui::WindowControl& window) {
  // Stops after the events that must each be seen drawn.
  worker_.drain(ctx, [this](const pocklet_sync::SyncEvent& event) { return apply_event(view_, event); });
  // The game's window takes the screen while it runs (where the system lets a program minimise).
  if (!wayland_display_ && view_.game_running != windows_minimized_) {
    windows_minimized_ = view_.game_running;
    window.send({WindowCommand::Kind::Minimize, {}, windows_minimized_});
    if (!windows_minimized_) window.send({WindowCommand::Kind::Focus});
  }
}

gui_kit::QuitQuestion SyncApp::quit_question() const {
  return {std::string(kQuitTitle), std::string(view_.game_running ? kQuitGameText : kQuitSavingText), "Don't quit",
          "Quit anyway"};
}

void SyncApp::quit_anyway_chosen() {
  common::log::info(kTarget, "\"Quit anyway\" chosen while {}",
                    view_.game_running ? "the game runs" : "the handheld is written");
}

void SyncApp::frame_start(platform::gui::Context& ctx, double, double dt) {
  gui_kit::theme::theme_step(ctx, palette_, clear_color_, dt, view_.character_index);
  gui_kit::grid::ease_grid_colors(grid().colors, gui_kit::grid::grid_colors_target(view_.character_index),
                                  gui_kit::theme::easing_factor(dt));
}

void SyncApp::views(platform::gui::Context& ctx, platform::gui::WindowControl&, ImDrawList* list, const ImRect& area) {
  flags_ = {};
  const auto mode = show_about_ ? views::ViewMode::About : view_.show_signin ? views::ViewMode::SignIn
                                                                             : views::ViewMode::Status;
  gui_kit::layout::Ui panel(ctx, list, area.Min, area.GetWidth(), area.Max.y);
  views::main_panel(panel, mode, view_, flags_);
}

void SyncApp::overlays(platform::gui::Context& ctx, platform::gui::WindowControl&) {
  if (view_.show_attached_note &&
      gui_kit::modal::show_ok_modal(ctx, "Pocklet Sync",
                                    "Please leave the Pocklet handheld device attached while online.")) {
    view_.show_attached_note = false;
    send(SyncCommand::Continue{});
  }
  if (view_.show_ejected_note &&
      gui_kit::modal::show_ok_modal(ctx, "Device Ejected", "It is now safe to remove the Pocklet handheld device.")) {
    view_.show_ejected_note = false;
    reset_to_idle(view_);
  }
  if (view_.notice_modal) {
    const auto [title, message] = *view_.notice_modal;
    if (gui_kit::modal::show_ok_modal(ctx, title, message)) view_.notice_modal.reset();
  }
  if (view_.error_modal) {
    const auto [title, message] = *view_.error_modal;
    if (gui_kit::modal::show_ok_modal(ctx, title, message)) {
      send(SyncCommand::Cancel{});
      reset_to_idle(view_);
    }
  }
}

void SyncApp::act(platform::gui::Context&, platform::gui::WindowControl&) {
  if (flags_.about) show_about_ = true;
  if (flags_.about_closed) show_about_ = false;
  if (flags_.play) {
    begin_play(view_);
    send(SyncCommand::Start{});
  }
  if (flags_.sign_in) {
    view_.show_signin = false;
    send(SyncCommand::Credentials{view_.user_name, view_.password});
  }
  if (flags_.cancel) {
    send(SyncCommand::Cancel{});
    reset_to_idle(view_);
  }
}

std::array<float, 4> SyncApp::clear_color() const {
  return {clear_color_.r / 255.0f, clear_color_.g / 255.0f, clear_color_.b / 255.0f, clear_color_.a / 255.0f};
}

}  // namespace pocklet_sync_gui
