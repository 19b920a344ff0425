#include "desktop/modal_host.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <cerrno>
#include <cfloat>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "desktop/confirm_dialog.hpp"
#include "desktop/controls_dialog.hpp"
#include "desktop/desktop_app.hpp"
#include "desktop/dialog_frame.hpp"
#include "desktop/friends_panel.hpp"
#include "desktop/message_dialog.hpp"
#include "desktop/new_save_ui.hpp"
#include "desktop/rename_dialog.hpp"
#include "desktop/theme.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;

const char* dialog_id(const Modal& modal, bool library_empty) {
  struct Ids {
    bool library_empty;
    const char* operator()(std::monostate) const { return nullptr; }
    const char* operator()(const NewSaveForm&) const { return library_empty ? nullptr : kNewSaveDialogId; }
    const char* operator()(const ControlsDialog&) const { return kControlsDialogId; }
    const char* operator()(const FriendsState&) const { return kFriendsDialogId; }
    const char* operator()(const ConfirmRestart&) const { return kConfirmRestartId; }
    const char* operator()(const ConfirmDelete&) const { return kConfirmDeleteId; }
    const char* operator()(const RenameDialog&) const { return kRenameDialogId; }
    const char* operator()(const MessageDialog&) const { return kMessageDialogId; }
  };
  return std::visit(Ids{library_empty}, modal);
}

void new_save_dialog(DesktopApp& app, const platform::gui::Context& ctx, NewSaveForm form, const DialogKeys& keys) {
  // An empty library shows its own form inline; the dialog waits until there are saves.
  if (app.saves().empty()) {
    app.modal() = std::move(form);
    return;
  }
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const float width = std::min(580.0f, viewport->Size.x - 32 - 2 * kDialogMargin - 2);
  ImGui::SetNextWindowSizeConstraints({0, 0}, {FLT_MAX, viewport->Size.y - 32});
  if (!begin_dialog(kNewSaveDialogId)) {
    app.modal() = std::move(form);
    return;
  }
  dialog_heading(ctx, "New save");
  dialog_space(2);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(platform::gui::to_vertex_color(
                                           platform::gui::rgb(0x41, 0x60, 0x78))));
  ImGui::TextUnformatted("Pick a character; the game is built in.");
  ImGui::PopStyleColor();
  ImGui::Dummy({width, 12});
  const NewSaveOutcome outcome = new_save_form_ui(ctx, form, true, width);
  const bool cancelled = outcome == NewSaveOutcome::Idle && dialog_cancel_gesture(keys);
  end_dialog(cancelled || outcome == NewSaveOutcome::Cancel);
  if (cancelled || outcome == NewSaveOutcome::Cancel) return;
  if (outcome == NewSaveOutcome::Create) {
    if (auto entry = app.submit_new_save(form)) {
      app.open_save(std::move(*entry), false);
      return;
    }
  }
  app.modal() = std::move(form);  // open, or kept with its values after a failed create
}

void controls_dialog(DesktopApp& app, const platform::gui::Context& ctx, ControlsDialog dialog, const DialogKeys& keys) {
  if (!begin_dialog(kControlsDialogId)) {
    app.modal() = dialog;
    return;
  }
  const bool done = controls_window_ui(ctx, app.bindings(), dialog.awaiting_key, [&app] { app.save_config(); });
  // While a row waited for a key at the frame's start, the closing gestures do nothing.
  const bool close = done || (!keys.key_was_awaited && dialog_cancel_gesture(keys));
  end_dialog(close);
  if (!close) app.modal() = dialog;
}

void friends_dialog(DesktopApp& app, const platform::gui::Context& ctx, FriendsState state, const DialogKeys& keys) {
  if (!begin_dialog(kFriendsDialogId)) {
    app.modal() = std::move(state);
    return;
  }
  const std::vector<FriendsAction> actions = friends_panel_ui(ctx, app.friends_view(), state);
  // No close button: only the cancelling gestures close it, dropping its state.
  const bool close = dialog_cancel_gesture(keys);
  end_dialog(close);
  if (!close) app.modal() = std::move(state);
  app.apply_friends_actions(actions);
}

constexpr std::string_view kRestartBody =
    "This is like pulling the batteries: the device reboots from its flash memory, and anything it hasn't saved "
    "itself is lost.";
constexpr std::string_view kRestartToPcBody =
    "The device reboots straight into its \"Please Connect to PC\" mode so USB tools can manage it. Anything not "
    "saved on the device is lost, and the USB cable will be plugged in.";

// Ends the running save and opens it again; without its snapshot the device boots from flash.
void restart_session(DesktopApp& app, bool to_pc) {
  EmuSession* session = app.session();
  const std::string folder = session->entry.folder;
  const bool fullscreen = session->fullscreen;
  const fs::path snapshot = session->entry.slot().snapshot();
  if (to_pc) {
    app.config().usb.plugged = true;
    app.save_config();
  }
  app.end_session();
  std::error_code ec;
  if (!fs::remove(snapshot, ec) && ec && ec != std::errc::no_such_file_or_directory)
    app.push_status(fmt::format("Could not drop the old snapshot: {}", ec.message()));
  app.reload_saves();
  auto entry = read_save_toml(app.saves_dir() / fs::path(folder));
  if (!entry) {
    app.push_status("The save disappeared during the restart");
    app.leave_play_screen();
    return;
  }
  app.open_save(std::move(*entry), to_pc);
  if (EmuSession* reopened = app.session()) reopened->fullscreen = fullscreen;
  else app.leave_play_screen();  // open_save said why
}

void confirm_restart(DesktopApp& app, const platform::gui::Context& ctx, ConfirmRestart dialog, const DialogKeys& keys) {
  const ConfirmResult result =
      confirm_dialog_ui(ctx, kConfirmRestartId, dialog.to_pc ? "Restart to PC connection?" : "Restart the device?",
                        dialog.to_pc ? kRestartToPcBody : kRestartBody, "Restart", keys);
  if (result == ConfirmResult::Undecided) {
    app.modal() = dialog;
    return;
  }
  if (result == ConfirmResult::Confirm && app.session()) restart_session(app, dialog.to_pc);
}

void confirm_delete(DesktopApp& app, const platform::gui::Context& ctx, ConfirmDelete dialog, const DialogKeys& keys) {
  // The save may have gone since the dialog opened: it then closes by itself.
  const auto entry = read_save_toml(app.saves_dir() / fs::path(dialog.folder));
  if (!entry) return;
  const std::string body =
      fmt::format("Delete \"{}\"? The character, all progress, and the save's files are gone for good.", entry->meta.name);
  const ConfirmResult result = confirm_dialog_ui(ctx, kConfirmDeleteId, "Delete this save?", body, "Delete", keys);
  if (result == ConfirmResult::Undecided) {
    app.modal() = std::move(dialog);
    return;
  }
  if (result == ConfirmResult::Confirm) {
    if (auto deleted = delete_save(app.saves_dir(), dialog.folder); !deleted) app.push_status(deleted.error());
    app.reload_saves();
  }
}

void rename_dialog(DesktopApp& app, const platform::gui::Context& ctx, RenameDialog dialog, const DialogKeys& keys) {
  if (!begin_dialog(kRenameDialogId)) {
    app.modal() = std::move(dialog);
    return;
  }
  RenameAnswer answer = RenameAnswer::Undecided;
  rename_dialog_ui(ctx, dialog.text, answer);
  if (answer == RenameAnswer::Undecided && dialog_cancel_gesture(keys)) answer = RenameAnswer::Cancel;
  end_dialog(answer != RenameAnswer::Undecided);
  if (answer == RenameAnswer::Undecided) {
    app.modal() = std::move(dialog);
    return;
  }
  if (answer == RenameAnswer::Rename) {
    if (auto renamed = rename_save(app.saves_dir(), dialog.folder, dialog.text); !renamed)
      app.push_status(renamed.error());
    app.reload_saves();
  }
}

}  // namespace

void take_dialog_keys(DesktopApp& app) {
  DialogKeys keys;
  if (auto* controls = std::get_if<ControlsDialog>(&app.modal()); controls && controls->awaiting_key) {
    keys.key_was_awaited = true;
    if (capture_key(app.bindings(), controls->awaiting_key)) app.save_config();
  }
  const DialogKeys escape = take_dialog_escape(dialog_id(app.modal(), app.saves().empty()) != nullptr);
  keys.cancel_key = escape.cancel_key && !keys.key_was_awaited;
  keys.menu_over_dialog = escape.menu_over_dialog;
  app.dialog_keys() = keys;
}

void modal_dialogs_ui(DesktopApp& app, platform::gui::Context& ctx) {
  Modal taken = std::exchange(app.modal(), Modal{});
  const DialogKeys keys = std::exchange(app.dialog_keys(), DialogKeys{});
  close_other_dialogs(dialog_id(taken, app.saves().empty()));
  struct Handle {
    DesktopApp& app;
    const platform::gui::Context& ctx;
    const DialogKeys& keys;
    void operator()(std::monostate) const {}
    void operator()(NewSaveForm& form) const { new_save_dialog(app, ctx, std::move(form), keys); }
    void operator()(ControlsDialog& d) const { controls_dialog(app, ctx, d, keys); }
    void operator()(FriendsState& d) const { friends_dialog(app, ctx, std::move(d), keys); }
    void operator()(ConfirmRestart& d) const { confirm_restart(app, ctx, d, keys); }
    void operator()(ConfirmDelete& d) const { confirm_delete(app, ctx, std::move(d), keys); }
    void operator()(RenameDialog& d) const { rename_dialog(app, ctx, std::move(d), keys); }
    void operator()(MessageDialog& d) const {
      if (!message_dialog_ui(ctx, kMessageDialogId, d.title, d.body, keys)) app.modal() = std::move(d);
    }
  };
  std::visit(Handle{app, ctx, keys}, taken);
}

}  // namespace desktop
