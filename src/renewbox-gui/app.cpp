#include "renewbox-gui/app.hpp"

#include "gui-kit/modal.hpp"
#include "gui-kit/theme.hpp"
#include "renewbox/backup_file.hpp"
#include "renewbox/firmware.hpp"

namespace renewbox_gui {
namespace {

namespace modal = gui_kit::modal;
namespace theme = gui_kit::theme;
namespace cmd = renewbox::command;

constexpr std::string_view kAttachNote = "Please leave the Pocklet handheld device attached until the update finishes.";
constexpr std::string_view kQuitText =
    "The handheld's software is still being written.\n\nIf you quit now, the handheld will be left with incomplete "
    "software and may not start until it is updated again.";

std::string up_to_date_text() {
  return "This handheld is already up to date (v" + std::string(renewbox::firmware::kBuiltinFirmwareVersion) +
         ").\n\nNothing was changed. It is safe to remove the device.";
}

gui_kit::ShellSpec shell_spec() {
  gui_kit::ShellSpec spec;
  spec.root_layer = "##renewbox";
  spec.content_size = kContentSize;
  spec.log_target = "renewbox_gui::app";
  return spec;
}

}  // namespace

RenewboxApp::RenewboxApp(platform::gui::CreationContext& creation, renewbox::RenewboxSettings settings,
                         WorkerMain worker, FileDialog file_dialog)
    : WindowShell(shell_spec()), file_dialog_(std::move(file_dialog)), repaint_(creation.repaint) {
  use_logo(gui_kit::chrome::set_up_window_look(creation, kZoom));
  view_.backups_folder = renewbox::backups_folder();
  std::function<void()> repaint;
  if (repaint_) repaint = [handle = repaint_] { handle.request_repaint(); };
  worker_.start([worker = std::move(worker), repaint = std::move(repaint), settings](
                    renewbox::CommandReceiver commands, renewbox::EventSender events) {
    worker(std::move(commands), std::move(events), repaint, settings);
  });
  reset_view(view_);
}

RenewboxApp::~RenewboxApp() {
  file_errand_.cancel();
  worker_.stop();
}

void RenewboxApp::take_messages(platform::gui::Context& ctx, platform::gui::WindowControl&) {
  // 1. The file dialog's answer (none when it ended without one).
  if (auto answer = file_errand_.poll()) apply_file_choice(view_, *answer);
  // 2. Every waiting event, in order.
  worker_.drain(ctx, [this](const renewbox::ReflashEvent& event) {
    apply_event(view_, event);
    return false;
  });
}

void RenewboxApp::open_file_dialog() {
  std::optional<std::filesystem::path> start;
  if (view_.firmware_file) {
    std::error_code ec;
    const auto parent = view_.firmware_file->parent_path();
    if (std::filesystem::is_directory(parent, ec)) start = parent;
  }
  view_.file_dialog_open = true;
  file_errand_.start(
      [dialog = file_dialog_, start](std::stop_token stop) -> std::optional<std::filesystem::path> {
        return dialog ? dialog(start, stop) : std::nullopt;
      },
      repaint_);
}

gui_kit::QuitQuestion RenewboxApp::quit_question() const {
  return {"Update in Progress", std::string(kQuitText), "Continue update", "Quit anyway"};
}

void RenewboxApp::frame_start(platform::gui::Context& ctx, double, double) {
  ctx.data().insert(theme::default_palette());
}

void RenewboxApp::views(platform::gui::Context& ctx, platform::gui::WindowControl&, ImDrawList* list,
                        const ImRect& area) {
  clicks_ = {};
  gui_kit::layout::Ui content(ctx, list, area.Min, area.GetWidth(), area.Max.y);
  renewbox_content(content, view_, about_open_, clicks_);
}

void RenewboxApp::overlays(platform::gui::Context& ctx, platform::gui::WindowControl&) {
  if (view_.show_confirm) {
    const int answer = modal::show_confirm_modal(ctx, "Update Handheld", confirm_message(view_), "Start update", "Cancel");
    if (answer == 1) send(start_run(view_));
    if (answer == 2) view_.show_confirm = false;
  }
  if (view_.show_attach_note && modal::show_ok_modal(ctx, "Renewbox", kAttachNote)) {
    view_.show_attach_note = false;
    send(cmd::Continue{});
  }
  if (view_.downgrade_message) {
    const std::string message = *view_.downgrade_message;
    const int answer = modal::show_confirm_modal(ctx, "Downgrade Handheld", message, "Downgrade", "Cancel");
    if (answer == 1) {
      view_.downgrade_message.reset();
      send(cmd::ConfirmDowngrade{});
    } else if (answer == 2) {
      view_.downgrade_message.reset();
      send(cmd::Reset{});
      reset_view(view_);
    }
  }
  if (view_.show_done && modal::show_ok_modal(ctx, "Update Complete", done_message(view_))) {
    view_.show_done = false;
    reset_view(view_);
  }
  if (view_.show_up_to_date && modal::show_ok_modal(ctx, "Renewbox", up_to_date_text())) {
    view_.show_up_to_date = false;
    reset_view(view_);
  }
  if (view_.error_dialog) {
    const auto [title, message] = *view_.error_dialog;
    if (modal::show_ok_modal(ctx, title, message)) {
      send(cmd::Reset{});
      reset_view(view_);
    }
  }
}

void RenewboxApp::act(platform::gui::Context&, platform::gui::WindowControl&) {
  if (clicks_.about) about_open_ = true;
  if (clicks_.about_ok) about_open_ = false;
  if (clicks_.file && view_.ready && !file_errand_.running()) open_file_dialog();
  if (clicks_.builtin) view_.firmware_file.reset();
  if (clicks_.update && !view_.file_dialog_open) view_.show_confirm = true;
}

std::array<float, 4> RenewboxApp::clear_color() const {
  const auto c = theme::kInitialClearColor;  // rgb(51, 95, 130)
  return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f};
}

}  // namespace renewbox_gui
