#include "game-launcher-gui/launcher_app.hpp"

#include "common/log.hpp"
#include "game-launcher-gui/frame_debug.hpp"
#include "game-launcher-gui/splash.hpp"
#include "game-launcher/programs.hpp"
#include "gui-kit/theme.hpp"
#include "gui-kit/widgets.hpp"

namespace game_launcher_gui {
namespace {

using platform::gui::WindowCommand;
using platform::gui::rgb;
constexpr std::string_view kTarget = "game_launcher";

constexpr ImGuiWindowFlags kLayerFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                                         ImGuiWindowFlags_NoScrollWithMouse;

gui_kit::ShellSpec shell_spec() {
  gui_kit::ShellSpec spec;
  spec.root_layer = "##launcher";
  spec.content_size = kContentSize;
  spec.log_target = std::string(kTarget);
  spec.grid_clock = gui_kit::GridBackground::Clock::Float;  // the background's time is a 32-bit value
  spec.title_strip.height = kTitleBarHeight;
  spec.title_strip.rule_lift = 0;
  spec.title_strip.close_color = rgb(214, 45, 120);
  spec.title_strip.disc_segments = 24;
  spec.title_strip.layer = "##titlebar";
  return spec;
}

}  // namespace

platform::gui::FontRequest launcher_font_request() {
  return {platform::gui::suite_font_faces(), launcher_font_families(), {11.0f}, kZoom};
}

LauncherApp::LauncherApp(platform::gui::CreationContext& creation, LauncherHandover handover,
                         LauncherServices services)
    : WindowShell(shell_spec()),
      services_(std::move(services)),
      update_rx_(std::move(handover.update_rx)),
      install_root_(std::move(handover.install_root)),
      children_(std::move(handover.children)),
      lock_(std::move(handover.lock)) {
  if (creation.install_fonts)
    creation.install_fonts(launcher_font_request());
  gui_kit::theme::apply_style();
  ImGuiStyle& style = ImGui::GetStyle();
  style.ItemSpacing = ImVec2(style.ItemSpacing.x * 1.06f, style.ItemSpacing.y * 1.06f);
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  art_ = upload_art(creation);
  if (!children_) children_ = std::make_shared<game_launcher::ChildRegistry>();
  // Only the sync switch is taken from the settings: the client always starts as Glimvale.
  pocklet_sync_ = game_launcher::settings_load().pocklet_sync;
  keep_windows_ = creation.wayland_display;
}

LauncherApp::~LauncherApp() {
  // The background threads end (an update writing the tree finishes) before the lock below
  // lets another launcher start. One blocked for good does not hold the lock: the program ends
  // without it.
  if (services_.stop_work) services_.stop_work();
  services_ = {};
}

void LauncherApp::show_error(std::string title, std::string message) {
  modal_ = ErrorModal{std::move(title), std::move(message)};
}

void LauncherApp::poll_update(double now) {
  const auto ended = game_launcher::drain_update_messages(update_rx_, state_, install_root_);
  if (!ended) return;
  if (ended->modal) show_error(ended->modal->title, ended->modal->message);
  switch (ended->splash) {
    case game_launcher::SplashAfter::KeepUntil: splash_keep_until(splash_, splash_shown_at_, now); break;
    case game_launcher::SplashAfter::RestartAt:
      splash_ = {SplashPhase::Kind::RestartAt, now + game_launcher::kRestartDelaySeconds};
      break;
    case game_launcher::SplashAfter::Active: splash_ = {SplashPhase::Kind::Active, 0}; break;
  }
}

void LauncherApp::take_messages(platform::gui::Context& ctx, platform::gui::WindowControl& window) {
  const double now = platform::gui::window_clock();
  frame_debug_record(now, splash_.kind != SplashPhase::Kind::Active, ctx.zoom(), window);
  poll_update(now);
  if (link_rx_) {
    auto link = link_rx_->try_recv();
    if (link || link.error() == common::RecvError::Disconnected) {
      link_rx_.reset();
      if (link && *link) show_error(game_launcher::kCommunityErrorTitle, **link);
    }
  }
  if (game_launcher::poll_children(*children_, launch_watch_) && !keep_windows_) {
    window.send({WindowCommand::Kind::Minimize, {}, false});
    window.send({WindowCommand::Kind::Focus});
  }
}

void LauncherApp::save_settings() {
  // The choice stays as the user set it for this run; the user learns it will not be there
  // next time (a full disk, a read-only configuration folder).
  if (auto saved = game_launcher::settings_save(client_, pocklet_sync_); !saved)
    show_error(std::string(kSettingsErrorTitle),
               "The change stays until Pocklet Tessarine closes, but it could not be saved for the next start.\n\n" +
                   saved.error());
}

void LauncherApp::act_on_panel(const PanelActions& actions, platform::gui::WindowControl& window) {
  if (actions.pick_client) {
    client_ = *actions.pick_client;
    save_settings();
  }
  if (actions.toggle_sync) {
    pocklet_sync_ = !pocklet_sync_;
    save_settings();
  }
  if (actions.launch_game) {
    const UpdateStateKind kind = game_launcher::update_state_kind(state_);
    auto watch = game_launcher::launch_client(client_, pocklet_sync_, kind, install_root_, *children_);
    if (!watch) {
      show_error("Couldn't Launch", watch.error());
    } else {
      launch_watch_ = std::move(*watch);
      if (!keep_windows_) window.send({WindowCommand::Kind::Minimize, {}, true});
    }
  }
  if (actions.open_create_account) modal_.emplace<CreateAccountForm>();
  if (actions.open_change_password) modal_.emplace<ChangePasswordForm>();
  if (actions.side_card) {
    const char* id = nullptr;
    switch (*actions.side_card) {
      case SideCard::Vrel2: id = "vrel2"; break;
      case SideCard::Renewbox: id = "renewbox"; break;
      case SideCard::Cinema: id = "cinema"; break;
      case SideCard::Hearthline: break;
    }
    if (id) {
      const auto entry = game_launcher::find_program(id);
      auto started = game_launcher::launch_program(game_launcher::update_state_kind(state_), install_root_, *children_, entry->folder, entry->id,
                                                   entry->registry_key, entry->display_name);
      if (!started) show_error(std::string(entry->error_title), started.error());
    } else {
      if (services_.open_community_link && !link_rx_) link_rx_ = services_.open_community_link();
    }
  }
}

bool LauncherApp::repair_window() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(420 + 16, FLT_MAX));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.94f, 0.94f, 0.94f, 1.0f));
  ImGui::Begin("Installation needs repair", nullptr,
               ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420);
  ImGui::TextUnformatted(
      "Pocklet Tessarine could not repair its installed files. Applications will stay disabled until this succeeds.");
  ImGui::TextUnformatted(view_of(state_).repair_text.c_str());
  ImGui::TextUnformatted(
      "Check that the install folder is writable. If required library files are missing, reinstall the full package.");
  ImGui::PopTextWrapPos();
  const bool retry = ImGui::Button("Retry repair");
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  return retry;
}

void LauncherApp::open_about() {
  // Over an open form it waits: the form's texts are not thrown away for it.
  if (modal_.index() == 0) modal_.emplace<AboutModal>();
}

void LauncherApp::frame_start(platform::gui::Context&, double now, double) {
  now_ = now;
  if ((splash_.kind == SplashPhase::Kind::Active || splash_.kind == SplashPhase::Kind::RestartAt) && !splash_shown_at_)
    splash_shown_at_ = now;
}

void LauncherApp::views(platform::gui::Context& ctx, platform::gui::WindowControl&, ImDrawList* list,
                        const ImRect& area) {
  // The panel, disabled while the splash is up.
  interactive_ = splash_.kind != SplashPhase::Kind::Active && splash_.kind != SplashPhase::Kind::RestartAt;
  if (!interactive_) ImGui::BeginDisabled();
  gui_kit::layout::Ui panel(ctx, list, area.Min, std::max(area.GetWidth() - 2, 0.0f), area.Max.y);
  actions_ = launcher_panel(panel, {view_of(state_), client_, pocklet_sync_, art_, interactive_});
  if (!interactive_) ImGui::EndDisabled();
}

void LauncherApp::overlays(platform::gui::Context& ctx, platform::gui::WindowControl& window) {
  const double T = now_;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const ImRect R(viewport->Pos, viewport->Pos + viewport->Size);
  const float top = R.Min.y + kTitleBarHeight;
  account_card_bottom_ = actions_.account_card_bottom;
  if (interactive_) act_on_panel(actions_, window);

  drain_account_replies(modal_);
  if (modal_.index() != 0 && show_modal(ctx, modal_, services_.accounts)) modal_ = std::monostate{};

  if (account_card_bottom_ > 1.0f && splash_.kind == SplashPhase::Kind::Gone && !layout_checked_) {
    layout_checked_ = true;
    const float b = account_card_bottom_ - top;
    if (b > 372.25f)
      common::log::warn(kTarget,
                        "launcher layout taller than expected: ACCOUNT card bottom is {:.2f}pt but "
                        "LEFT_COLUMN_NATURAL_BOTTOM_PTS is {:.2f}pt; raise the constant so the window height contains "
                        "the whole left column",
                        b, 370.25);
  }

  const UpdateView view = view_of(state_);
  splash_opacity_ = splash_opacity(splash_, T);
  if (splash_opacity_ > 0.001) {
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::Begin("##splash", nullptr, kLayerFlags | ImGuiWindowFlags_NoInputs);
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    ImDrawList* list = ImGui::GetWindowDrawList();
    const int first = list->VtxBuffer.Size;
    draw_splash(ctx, list, R, art_, view, splash_, T);
    gui_kit::widgets::fade_since(list, first, splash_opacity_);
    ImGui::End();
  }

  bool retry = false;
  if (view.kind == UpdateStateKind::RepairNeeded) retry = repair_window();
  if (retry && !update_rx_ && services_.start_update_check) {
    state_ = game_launcher::update_state::Checking{};
    update_rx_ = services_.start_update_check(install_root_);
    splash_ = {SplashPhase::Kind::Active, 0};
    splash_shown_at_ = T;
  }
}

void LauncherApp::act(platform::gui::Context&, platform::gui::WindowControl&) {
  if (splash_.kind == SplashPhase::Kind::Fading && splash_opacity_ <= 0.001) splash_ = {SplashPhase::Kind::Gone, 0};
  if (splash_.kind == SplashPhase::Kind::RestartAt && now_ >= splash_.at) {
    if (services_.relaunch) services_.relaunch(lock_);  // closes the lock first
  }
}

std::array<float, 4> LauncherApp::clear_color() const { return {0.2f, 0.372549f, 0.509804f, 1.0f}; }

}  // namespace game_launcher_gui
