/*
 * Runs the emulator's window: each frame shows either the save library or the running session,
 * with dialogs and toasts on top. update() first takes in the session's events and the keys, then
 * draws, and last publishes the button word, the queued window commands and the changed textures.
 * session_ and playing_ choose the screen; open_save sets both and leave_play_screen clears both.
 * Settings are saved as they change, and again at exit when they differ from the copy last
 * written.
 */
#include "desktop/desktop_app.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "common/log.hpp"
#include "desktop/backdrop.hpp"
#include "desktop/catalogue.hpp"
#include "desktop/image_picker.hpp"
#include "desktop/key_scancodes.hpp"
#include "desktop/modal_host.hpp"
#include "desktop/new_save_ui.hpp"
#include "desktop/play_screen.hpp"
#include "desktop/program_log.hpp"
#include "desktop/shot.hpp"
#include "desktop/theme.hpp"
#include "desktop/top_bar.hpp"
#include "platform/product_dirs.hpp"

namespace platform::gui::embedded {
std::span<const unsigned char> vrel2_icon_png();
}

namespace desktop {
namespace {

namespace fs = std::filesystem;

// Used when the services offer no LCD texture factory: frames are dropped and the id is null, so a
// session can run without a renderer.
class NoTexture final : public LcdTexture {
 public:
  void update(const core::LcdFrame&) override {}
  ImTextureID id() const override { return nullptr; }
};

}  // namespace

platform::gui::WindowOptions window_options() {
  platform::gui::WindowOptions window;
  window.title = std::string(kWindowTitle);
  window.app_id = std::string(kAppName);
  window.inner_size = {800, 500};
  window.resizable = true;
  // It draws no title strip: the desktop's frame is what moves, sizes and closes it.
  window.desktop_frame = true;
  // Its pictures change only with their draw data, the LCD's and thumbnails' textures named
  // (Context::note_texture_changed).
  window.reuse_unchanged_ui = true;
  window.fonts = theme::font_request();
  return window;
}

// The order matters. Settings and saves are loaded before --play is handled, because open_save
// reads config_ and the search needs saves_. The --shot-ui scenes come last, because they look at
// the session and the save list that --play may have changed.
DesktopApp::DesktopApp(platform::gui::CreationContext& creation, CliOptions options, AppServices services)
    : services_(std::move(services)) {
  if (creation.install_fonts)
    creation.install_fonts(theme::font_request());
  theme::apply_style();

  const auto dirs = platform::product_dirs_resolve(kAppName);
  config_path_ = dirs.config / "config.toml";
  config_ = config_deserialize(config_path_);
  // The configured controls are laid over the defaults, and the table is then built back from the
  // result. config_on_disk_ is copied after that round trip, so a mere difference in how the
  // controls were written does not count as a change at exit.
  bindings_ = default_bindings();
  apply_controls(bindings_, config_.controls);
  config_.controls = controls_table(bindings_);
  config_on_disk_ = config_;
  saves_dir_ = dirs.data / "saves";
  saves_ = list_saves(saves_dir_);
  shot_ = std::move(options.shot);

  if (options.play) {
    const std::string& wanted = *options.play;
    // A save wins over a character of the same name. Damaged saves are passed over, and the first
    // match in list order is taken.
    auto match = std::find_if(saves_.begin(), saves_.end(),
                              [&](const SaveEntry& s) { return !s.damage && equal_ignoring_ascii_case(s.meta.name, wanted); });
    if (match != saves_.end()) {
      open_save(*match, false);
    } else if (auto character = character_named(wanted)) {
      // "--play zell" without such a save creates one that keeps the typed name "zell" but has the
      // catalogue's character "Zell".
      NewSave save;
      save.name = wanted;
      save.character = std::string(*character);
      if (auto entry = create_save(save)) open_save(std::move(*entry), false);
    } else {
      push_status(fmt::format("No save or character named {}", wanted));
    }
  }
  // Only the session's flag is set here, so the layout changes while no command goes to the
  // window, unlike in set_fullscreen.
  if (shot_ && shot_->ui == "fullscreen" && session_) session_->fullscreen = true;
  if (shot_ && (shot_->ui == "new-save" || shot_->ui == "new-save-advanced")) {
    const NewSaveForm form = shot_->ui == "new-save" ? NewSaveForm{} : advanced_preset_form();
    // Without saves the library shows the form in its own page, so the preset has to go there and
    // not into a dialog.
    if (saves_.empty()) inline_form_ = form;
    else modal_ = form;
  }
  if (shot_ && shot_->ui == "controls") modal_ = ControlsDialog{};
  if (shot_ && shot_->ui == "reset-confirm") modal_ = ConfirmRestart{false};
  if (shot_ && shot_->ui == "friends") modal_ = FriendsState{};
}

// on_exit does its work once, so this adds nothing after a normal close and covers the case where
// no close step ran.
DesktopApp::~DesktopApp() { on_exit(); }

std::array<float, 4> DesktopApp::clear_color() const {
  if (session_ && session_->fullscreen) return {0, 0, 0, 1};
  return {0xE8 / 255.0f, 0xF3 / 255.0f, 0xFB / 255.0f, 1};
}

void DesktopApp::paint_background(const platform::gui::PaintTarget& target) {
  // update() clears backdrop_ in each frame and the screen drawn sets it again, so a frame without
  // a backdrop paints nothing. The layer is created on first need and shared with
  // background_picture.
  if (!backdrop_) return;
  if (!backdrop_layer_) backdrop_layer_ = std::make_unique<BackdropLayer>();
  backdrop_layer_->paint(target, backdrop_->rect, backdrop_->time);
}

const platform::gui::LayerTarget* DesktopApp::background_picture(const platform::gui::PaintTarget& target) {
  if (!backdrop_) return nullptr;
  if (!backdrop_layer_) backdrop_layer_ = std::make_unique<BackdropLayer>();
  return backdrop_layer_->picture(target, backdrop_->rect, backdrop_->time);
}

void DesktopApp::push_status(std::string text) {
  // Logged first, because the next line moves the text away.
  report_line(text);
  toasts_.push_back({std::move(text), Clock::now(), true});
}

std::optional<SaveEntry> DesktopApp::create_save(const NewSave& save) {
  auto entry = create_save_folder(saves_dir_, save, unix_now());
  if (!entry) {
    push_status(entry.error());
    return std::nullopt;
  }
  // Replaces saves_, so references into the old list are no longer valid after create_save. The
  // caller gets its own entry instead.
  reload_saves();
  return std::move(*entry);
}

void DesktopApp::open_save(SaveEntry entry, bool boot_to_pc) {
  OpenRequest request;
  // Copied before the entry is moved into the request, since the window title needs it afterwards.
  const std::string name = entry.meta.name;
  request.entry = std::move(entry);
  request.boot_to_pc = boot_to_pc;
  request.repaint = services_.repaint;
  request.services = services_.emu_services ? services_.emu_services() : core::host::desktop_emu_services();
  auto session = open_emu_session(std::move(request), config_);
  // On failure the session, the title and playing_ are untouched, so the user stays on the current
  // screen and sees the message.
  if (!session) {
    push_status(session.error());
    return;
  }
  session_ = std::move(*session);
  lcd_texture_ = services_.make_lcd_texture ? services_.make_lcd_texture() : std::make_unique<NoTexture>();
  // window_options asks for unchanged pictures to be reused, so a texture with new content must be
  // listed here; otherwise the previous picture could stay on screen.
  fresh_textures_.push_back(lcd_texture_->id());
  set_title(fmt::format("{}: {}", kWindowTitle, name));
  // A link from an earlier session must not receive this one's commands. The new link arrives
  // later as an IrLinkReady event.
  ir_link_.reset();
  playing_ = true;
}

void DesktopApp::end_session() {
  if (!session_) return;
  // Moved out first, so session_ is already null during the teardown and a second call returns at
  // once.
  std::unique_ptr<EmuSession> session = std::move(session_);
  session->entry.meta.play_seconds = session->play_seconds_now(Clock::now());
  session->entry.meta.last_played_unix = unix_now();
  // A failed write is reported but does not hold up the shutdown below.
  if (auto written = write_save_toml(session->entry); !written)
    push_status(fmt::format("Could not update the save: {}", written.error()));
  // Stopped explicitly before the session object, with the state shared with the thread, is
  // released.
  session->thread.stop();
  session.reset();
  ir_link_.reset();
}

void DesktopApp::leave_play_screen() {
  // Has to come before end_session, which empties session_ and with it the fullscreen flag.
  if (session_ && session_->fullscreen) window_commands_.push_back({platform::gui::WindowCommand::Kind::Fullscreen});
  end_session();
  playing_ = false;
  set_title(std::string(kWindowTitle));
  // Read again after end_session so that the cards show the play time and date just written.
  reload_saves();
}

void DesktopApp::reload_saves() {
  saves_ = list_saves(saves_dir_);
  // Thumbnails are keyed by folder name, which stays the same when a save's picture changes, so
  // they are dropped along with the list.
  clear_thumbnail_cache();
}

void DesktopApp::refresh_thumbnails() {
  if (thumbnails_filled_) return;
  // Set before the loop, so the files are gone through once per fill and not in each library
  // frame.
  thumbnails_filled_ = true;
  for (const SaveEntry& save : saves_) {
    if (thumbnails_.contains(save.folder)) continue;
    std::unique_ptr<ImageTexture> texture;
    // A missing, unreadable or undecodable thumbnail is no error: the card shows its placeholder.
    if (auto image = read_thumbnail(save); image && services_.make_image_texture)
      texture = services_.make_image_texture(*image);
    if (texture) fresh_textures_.push_back(texture->id());
    // A null texture is stored as well: it marks the folder as tried, and thumbnail() then returns
    // a null id.
    thumbnails_.emplace(save.folder, std::move(texture));
  }
}

ImTextureID DesktopApp::thumbnail(const std::string& folder) const {
  const auto it = thumbnails_.find(folder);
  return it != thumbnails_.end() && it->second ? it->second->id() : nullptr;
}

void DesktopApp::save_config() {
  config_.controls = controls_table(bindings_);
  // The on-disk copy advances only after a successful write. After a failed one the two still
  // differ, so on_exit tries again.
  if (config_serialize(config_, config_path_)) config_on_disk_ = config_;
}

void DesktopApp::on_exit() {
  if (exited_) return;
  // Set before the work below, so the destructor's call after a close request returns at once.
  exited_ = true;
  picks_.cancel_all();  // an open file dialog closes with the window
  end_session();
  config_.controls = controls_table(bindings_);
  // Another window may have written its settings since this one started: an unchanged state
  // here must not put the older settings back.
  if (config_ != config_on_disk_) save_config();
}

void DesktopApp::set_title(const std::string& title) {
  if (services_.set_title) services_.set_title(title);
}

void DesktopApp::drain_events() {
  if (!session_) return;
  // Messages are gathered here and turned into toasts once the queue has been emptied.
  std::vector<std::string> messages;
  while (auto event = session_->events.try_recv()) {
    if (std::holds_alternative<core::emu_event::Saved>(*event)) {
      const auto now = Clock::now();
      // The time makes play_frame report a recent save for 2.5 s. The play time is written now
      // too, so if the program dies later only the time since this save is lost.
      session_->saved_at = now;
      session_->entry.meta.play_seconds = session_->play_seconds_now(now);
      session_->entry.meta.last_played_unix = unix_now();
      session_->entry.has_snapshot = true;
      if (auto written = write_save_toml(session_->entry); !written)
        messages.push_back(fmt::format("Could not update the save: {}", written.error()));
    } else if (auto* ready = std::get_if<core::emu_event::IrLinkReady>(&*event)) {
      // Until this event ir_link_ is empty, and commands from the Friends dialog are dropped.
      ir_link_ = ready->link;
    } else if (auto* status = std::get_if<core::emu_event::Status>(&*event)) {
      messages.push_back(status->text);
    }
  }
  for (auto& m : messages) push_status(std::move(m));
}

void DesktopApp::handle_keys() {
  // An open dialog or a focused text field keeps the keys, so typing an S or closing a dialog with
  // Escape does not reach the session.
  if (!playing_ || !session_ || dialog_open() || ImGui::GetIO().WantTextInput) return;
  const auto pressed = [](std::string_view name) {
    // The result of key_from_name is used without a test, so the names passed here must be ones it
    // knows.
    const auto code = key_scancode(*key_from_name(name));
    return code && ImGui::IsKeyPressed(*code, true);
  };
  if (pressed("F11")) set_fullscreen(!session_->fullscreen);
  if (pressed("Escape") && session_->fullscreen) set_fullscreen(false);
  if (pressed("S") && ImGui::GetIO().KeyCtrl) session_->send(core::EmuCommand::SaveNow);
}

void DesktopApp::set_fullscreen(bool on) {
  if (!session_) return;
  // The flag picks the layout that is drawn and the queued command changes the window itself; both
  // are needed to keep them in agreement.
  session_->fullscreen = on;
  window_commands_.push_back({platform::gui::WindowCommand::Kind::Fullscreen, {}, on});
}

bool DesktopApp::keyboard_free() const { return !dialog_open() && !ImGui::GetIO().WantTextInput; }

void DesktopApp::refresh_lcd() {
  if (!session_) return;
  // Without a new frame the texture is neither updated nor listed as changed, so the last picture
  // can be reused.
  if (!copy_lcd_frame(*session_->frame, session_->frame_copy, session_->frame_seen)) return;
  // dark_since holds the start of the current dark run: further dark frames leave it alone and a
  // lit one clears it. play_frame derives the power hint from it.
  if (!core::SaveSlot::dark_picture(session_->frame_copy)) session_->dark_since.reset();
  else if (!session_->dark_since) session_->dark_since = Clock::now();
  if (lcd_texture_) {
    lcd_texture_->update(session_->frame_copy);
    fresh_textures_.push_back(lcd_texture_->id());
  }
}

void DesktopApp::store_buttons() {
  if (!session_) return;
  // Mouse and keyboard are joined bit by bit, so 0x0001 on screen and 0x0004 from the keys give
  // 0x0005. This runs after the screen is drawn, so the word holds this frame's clicks.
  std::uint16_t word = session_->on_screen_buttons;
  // While a dialog or text field has the keyboard, its bits are left out, which also releases keys
  // that were held when the dialog opened.
  if (keyboard_free() && services_.key_held) word |= keyboard_buttons(bindings_, services_.key_held);
  session_->buttons->store(word);
  if (word != last_buttons_) common::log::debug("desktop::buttons", "button word {:#06x}", word);
  last_buttons_ = word;
}

void DesktopApp::apply_play_actions(const std::vector<PlayAction>& actions, platform::gui::WindowControl& window) {
  // Commands queued earlier go out first, and each action's own are flushed before the next
  // action. The ScreenSize case sends directly, so without this it could overtake them.
  flush_window_commands(window);
  for (const auto& action : actions) {
    switch (action.kind) {
      // This empties session_, which is why the cases that use the session test it again: more
      // actions may follow in the list.
      case PlayAction::Kind::BackToLibrary: leave_play_screen(); break;
      case PlayAction::Kind::SaveNow:
        if (session_) session_->send(core::EmuCommand::SaveNow);
        break;
      case PlayAction::Kind::ToggleCable:
        if (session_) {
          const bool plugged = !session_->cable_plugged->load();
          // The running session sees the change at once through the shared flag; the setting
          // carries it over to later sessions.
          session_->cable_plugged->store(plugged);
          config_.usb.plugged = plugged;
          save_config();
        }
        break;
      case PlayAction::Kind::ToggleFullscreen:
        if (session_) set_fullscreen(!session_->fullscreen);
        break;
      case PlayAction::Kind::ToggleIntegerScaling:
        config_.video.integer_scaling = !config_.video.integer_scaling;
        save_config();
        break;
      case PlayAction::Kind::ScreenSize:
        window.send({platform::gui::WindowCommand::Kind::InnerSize, screen_size_window(action.scale)});
        break;
      // Opening a dialog replaces whatever dialog was open.
      case PlayAction::Kind::AskRestart: modal_ = ConfirmRestart{action.to_pc}; break;
      case PlayAction::Kind::OpenControls: modal_ = ControlsDialog{}; break;
      case PlayAction::Kind::OpenFriends: modal_ = FriendsState{}; break;
    }
    flush_window_commands(window);
  }
}

void DesktopApp::flush_window_commands(platform::gui::WindowControl& window) {
  // The queue is emptied before anything is sent, so no command goes out twice.
  for (const auto& command : std::exchange(window_commands_, {})) window.send(command);
}

std::optional<SaveEntry> DesktopApp::submit_new_save(const NewSaveForm& form) {
  NewSave save = new_save_of(form);
  // A path of blanks counts as none. Both images are read before create_save, so an unreadable
  // file ends the attempt before a save folder exists.
  if (const auto path = trimmed(form.otp_path); !path.empty()) {
    auto bytes = read_custom_image(std::string(path), kOtpBytes);
    if (!bytes) {
      push_status(bytes.error());
      return std::nullopt;
    }
    save.custom_otp = std::move(*bytes);
  }
  if (const auto path = trimmed(form.flash_path); !path.empty()) {
    auto bytes = read_custom_image(std::string(path), kFlashBytes);
    if (!bytes) {
      push_status(bytes.error());
      return std::nullopt;
    }
    save.custom_flash = std::move(*bytes);
  }
  return create_save(save);
}

void DesktopApp::apply_library_requests(LibraryRequests requests) {
  // Overrides any other dialog asked for in the same frame, since only one can be open.
  if (requests.new_save_requested) requests.dialog_request = Modal{NewSaveForm{}};
  if (requests.dialog_request) modal_ = std::move(*requests.dialog_request);
  if (requests.show_files_request) show_files(*requests.show_files_request);
  if (requests.open_request) open_save(std::move(*requests.open_request), false);
}

void DesktopApp::show_files(const std::filesystem::path& dir) {
  auto run = start_file_manager(dir);
  // Covers a start that fails at once; a failure after the start is found later by
  // reap_file_managers.
  if (!run) return file_manager_failed(dir, run.error());
  openers_.push_back(std::move(*run));
}

void DesktopApp::file_manager_failed(const std::filesystem::path& dir, const std::string& why) {
  report_line(file_manager_log_line(dir, why));
  // Held back instead of shown, because a dialog may be open. A newer failure replaces one still
  // waiting.
  waiting_box_ = file_manager_box(dir, why);
}

void DesktopApp::reap_file_managers() {
  // file_manager_failed runs inside this erase, so it must not add to openers_.
  std::erase_if(openers_, [this](FileManagerRun& run) {
    auto state = run.opener.poll();
    // Only a poll that succeeds and says Running keeps the entry. A failed poll drops it too, and
    // without an exit status no message is shown.
    if (state && *state == platform::ChildState::Running) return false;
    const auto status = run.opener.exit_status();
    if (status) {
      if (auto why = file_manager_failure(*status)) file_manager_failed(run.dir, *why);
    }
    return true;
  });
  // A dialog the user has open is not pushed aside.
  if (waiting_box_ && !dialog_open()) modal_ = *std::exchange(waiting_box_, std::nullopt);
}

void DesktopApp::play_frame(platform::gui::Context& ctx, platform::gui::WindowControl& window) {
  refresh_lcd();
  // Relies on update() having checked session_. The bits are cleared before drawing, so a screen
  // button counts only for the frames in which it is held.
  session_->on_screen_buttons = 0;
  const auto now = Clock::now();
  PlayView view;
  view.fullscreen = session_->fullscreen;
  view.bar.cable_plugged = session_->cable_plugged->load();
  view.bar.integer_scaling = config_.video.integer_scaling;
  view.bar.ir_linked = ir_link_ && ir_link_->status && ir_link_->status->linked.load();
  view.bar.saved_recently = session_->saved_at && now - *session_->saved_at < std::chrono::milliseconds(2500);
  view.bar.accent = character_accent(session_->entry.meta.character);
  view.bar.name = session_->entry.meta.name;
  view.device.lcd = lcd_texture_ ? lcd_texture_->id() : nullptr;
  view.device.integer_scaling = config_.video.integer_scaling;
  view.device.bindings = &bindings_;
  view.device.power_hint = power_hint_due(session_->dark_since, now);
  // The same condition as in store_buttons, so the keys drawn as held are those sent to the
  // machine.
  if (keyboard_free() && services_.key_held) {
    HeldKeys held;
    for (std::size_t k = 0; k < kKeyCount; ++k) held[k] = services_.key_held(static_cast<KeyCode>(k));
    view.device.held = held;
  }
  PlayFrame frame = play_screen(ctx, view);
  if (frame.backdrop) backdrop_ = Backdrop{*frame.backdrop, ImGui::GetTime()};
  session_->on_screen_buttons = frame.on_screen_buttons;
  // Decided by the state the frame was drawn with; actions from a fullscreen frame are dropped.
  if (!view.fullscreen) apply_play_actions(frame.actions, window);
  // session_ is tested again because an action may have just ended it.
  if (session_ && session_->fullscreen) ctx.request_repaint();  // the pointer's hint follows motion
}

void DesktopApp::library_frame(platform::gui::Context& ctx) {
  if (!saves_.empty()) refresh_thumbnails();
  // Two levels of empty: no value means not tried yet, and a null pointer inside means tried
  // without success. The icon is therefore decoded once, even when that fails.
  if (!header_icon_) {
    auto icon = platform::gui::decode_png(platform::gui::embedded::vrel2_icon_png());
    header_icon_.emplace(icon && services_.make_image_texture ? services_.make_image_texture(*icon) : nullptr);
    if (*header_icon_) fresh_textures_.push_back((*header_icon_)->id());
    if (icon) header_icon_size_ = ImVec2(static_cast<float>(icon->width), static_cast<float>(icon->height));
  }
  ctx.data().insert(HeaderIcon{*header_icon_ ? (*header_icon_)->id() : nullptr, header_icon_size_});
  // Points into saves_ and captures this object, so the view is good for this call only.
  const LibraryView view{&saves_, [this](const SaveEntry& s) { return thumbnail(s.folder); }, unix_now()};
  LibraryFrame frame = library_screen(ctx, view, inline_form_);
  if (frame.header_request) modal_ = std::move(*frame.header_request);
  backdrop_ = Backdrop{frame.backdrop, ImGui::GetTime()};
  ctx.request_repaint_after(backdrop_next_step_in(ImGui::GetTime()));  // the backdrop's next step
  if (saves_.empty()) {
    if (frame.inline_outcome == NewSaveOutcome::Create) {
      if (auto entry = submit_new_save(inline_form_)) {
        // Cleared only on success; after a failure the entries stay so that the user can correct
        // them.
        inline_form_ = {};
        open_save(std::move(*entry), false);
      }
    }
    return;
  }
  apply_library_requests(std::move(frame.requests));
}

FriendsView DesktopApp::friends_view() const {
  FriendsView view;
  view.mode = config_.ir.mode;
  view.relay = config_.ir.relay;
  view.running = session_ != nullptr;
  view.link_ready = ir_link_.has_value();
  if (ir_link_) view.status = read_ir_status(*ir_link_->status);
  view.now = Clock::now();
  // Handed over as a function, so the folder is read only when the view's user asks for it.
  view.scan = [] {
    // A folder that cannot be named or listed shows as no other window.
    auto dir = core::host::ir_advert_dir();
    return dir ? scan_nearby(*dir, static_cast<std::uint32_t>(::getpid())) : std::vector<IrAdvert>{};
  };
  return view;
}

void DesktopApp::apply_friends_actions(const std::vector<FriendsAction>& actions) {
  // A send after the link thread has ended fails and is dropped.
  const auto send = [this](core::IrCommand command) {
    // Without a link the command is dropped, but the setting is already saved and reaches the next
    // session through open_save.
    if (ir_link_) (void)ir_link_->commands.send(std::move(command));
  };
  for (const FriendsAction& action : actions) {
    if (auto* mode = std::get_if<friends_action::SetMode>(&action)) {
      config_.ir.mode = mode->mode;
      save_config();
      if (mode->mode == IrMode::Local) send(core::ir_command::GoLocal{});
      else send(core::ir_command::GoOnline{trimmed_text(config_.ir.relay)});
    } else if (auto* relay = std::get_if<friends_action::SaveRelay>(&action)) {
      config_.ir.relay = relay->relay;
      save_config();
      send(core::ir_command::GoOnline{relay->relay});
      // Added directly and not through push_status, so it is not logged.
      toasts_.push_back({"Relay saved", Clock::now(), false});
    } else if (auto* command = std::get_if<friends_action::Send>(&action)) {
      send(command->command);
    } else if (auto* copy = std::get_if<friends_action::Copy>(&action)) {
      ImGui::SetClipboardText(copy->text.c_str());
    }
  }
}

void DesktopApp::prune_toasts() {
  reap_file_managers();
  const auto now = Clock::now();
  std::erase_if(toasts_, [&](const StatusToast& t) { return now - t.shown_at >= kToastLifetime; });
}

bool DesktopApp::shot_scene_settled() const {
  if (!shot_ || shot_->ui != "friends") return true;
  // The Friends dialog shows its lists once the link thread has started, and the friend code
  // once the relay has answered.
  if (session_ && !ir_link_) return false;
  // Only online mode with a relay has to wait for an answer; in local mode, or with no relay set,
  // a started link thread is enough.
  if (ir_link_ && config_.ir.mode == IrMode::Online && !config_.ir.relay.empty()) {
    const IrStatusView status = read_ir_status(*ir_link_->status);
    return status.linked || (status.relay_connected && status.friend_code);
  }
  return true;
}

// Advances one step per frame: count down, wait for the scene, ask the harness for a picture once,
// then write it in a later call and close the window. With frames_left at 2, the first two calls
// count down and the third can ask. A failed write closes the window as well.
void DesktopApp::shot_step(platform::gui::WindowControl& window) {
  if (!shot_) return;
  // The harness must be present whenever a shot was requested.
  ShotHarness& harness = *services_.shot_harness;
  if (!harness.picture) {
    if (shot_->frames_left > 0) {
      --shot_->frames_left;
    } else if (!shot_->requested) {
      // Frames alone do not say a helper thread has answered on a busy machine; the picture
      // waits for the scene, but never longer than kShotSettleLimit.
      const auto now = Clock::now();
      // The settle limit runs from the end of the countdown, not from the program's start.
      if (!shot_waiting_since_) shot_waiting_since_ = now;
      if (!shot_scene_settled() && now - *shot_waiting_since_ < kShotSettleLimit) return;
      harness.want_picture = true;
      shot_->requested = true;
    }
    return;
  }
  auto written = write_shot(shot_->path, *harness.picture);
  if (written) fmt::print(stdout, "shot: wrote {}\n", shot_->path.string());
  else fmt::print(stderr, "shot: failed: {}\n", written.error());
  std::fflush(stdout);
  harness.picture.reset();
  // Ends the steps for good, even if more frames are drawn before the window closes.
  shot_.reset();
  window.send({platform::gui::WindowCommand::Kind::Close});
}

// Runs in every frame, shown or hidden: the emulation thread stops the sound device while
// the window is hidden and the machine silent.
void DesktopApp::logic(platform::gui::Context&, platform::gui::WindowControl& window) {
  if (session_) session_->window_hidden->store(window.minimized() || window.occluded());
}

void DesktopApp::update(platform::gui::Context& ctx, platform::gui::WindowControl& window) {
  if (window.close_requested()) {
    // Saves and stops everything in place of drawing, so nothing after this touches a session that
    // has ended.
    on_exit();
    return;
  }
  // Empty after the first frame, because the exchange takes the commands out.
  for (const auto& command : std::exchange(services_.first_frame_commands, {})) window.send(command);
  ImGui::PushFont(ctx.fonts().font(theme::kBody.family, theme::kBody.size));
  if (!ctx.data().get<PickRepaint>()) ctx.data().insert(PickRepaint{services_.repaint, &picks_});
  // Comes before the check for a finished thread, so that its last messages are shown before
  // leave_play_screen discards the session.
  drain_events();
  if (playing_ && (!session_ || session_->thread.finished())) {
    push_status("The emulator stopped unexpectedly");
    leave_play_screen();
  }
  // Before handle_keys, so that a dialog has the first claim on a key press.
  take_dialog_keys(*this);
  handle_keys();
  backdrop_.reset();
  // Ctrl+Q closes the window the way its close button does: the next frame's close step.
  if (const auto q = key_scancode(*key_from_name("Q")); q && ImGui::GetIO().KeyCtrl && ImGui::IsKeyPressed(*q, false))
    window.send({platform::gui::WindowCommand::Kind::Close});
  if (playing_ && session_) {
    play_frame(ctx, window);
  } else {
    library_frame(ctx);
  }
  // Drawn after the screen, so a dialog opened by this frame's click appears without a frame's
  // delay.
  modal_dialogs_ui(*this, ctx);
  prune_toasts();
  draw_toasts(ctx, toasts_);
  store_buttons();
  flush_window_commands(window);
  ImGui::PopFont();
  // Left to the end, when the list holds what the screens, the library and the dialogs added in
  // this frame.
  for (const ImTextureID texture : std::exchange(fresh_textures_, {})) ctx.note_texture_changed(texture);
  if (shot_) {
    shot_step(window);
    // The countdown counts frames, so they have to keep coming without any input.
    ctx.request_repaint();
  }
  // Session events, new LCD frames and toast expiry are looked at only in update(), so an idle
  // window still asks for a frame every 0.15 s.
  ctx.request_repaint_after(0.15);
}

}  // namespace desktop
