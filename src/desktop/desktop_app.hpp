#pragma once
// The emulator window's application object: settings, key bindings, the saves, the running
// session (at most one), the toasts and the screenshot request. One frame function drains the
// emulation thread's events, draws the current screen and carries out what it asked for.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/emu_thread.hpp"
#include "core/host/host_services.hpp"
#include "desktop/backdrop_layer.hpp"
#include "desktop/cli.hpp"
#include "desktop/emu_session.hpp"
#include "desktop/file_manager.hpp"
#include "desktop/friends_panel.hpp"
#include "desktop/image_picker.hpp"
#include "desktop/key_bindings.hpp"
#include "desktop/lcd_texture.hpp"
#include "desktop/library.hpp"
#include "desktop/modal.hpp"
#include "desktop/new_save.hpp"
#include "desktop/save_slots.hpp"
#include "desktop/screens.hpp"
#include "desktop/settings.hpp"
#include "platform/gui/png.hpp"
#include "platform/gui/window.hpp"

namespace desktop {

inline constexpr std::string_view kWindowTitle = "Vrel2 Desktop";
inline constexpr std::string_view kAppName = "vrel2-desktop";
inline constexpr auto kToastLifetime = std::chrono::seconds(5);
// The longest a --shot waits, after its frames, for the scene's helper threads to answer.
inline constexpr auto kShotSettleLimit = std::chrono::seconds(30);

// The window's picture for --shot: the application asks, the event loop's frame hook captures
// after the frame is drawn, and the picture arrives at the application in the next frame.
struct ShotHarness {
  bool want_picture = false;
  std::optional<platform::gui::Image> picture;
};

// What the application needs from its surroundings; tests replace each.
struct AppServices {
  std::function<core::EmuServices()> emu_services = core::host::desktop_emu_services;
  std::function<std::unique_ptr<LcdTexture>()> make_lcd_texture;
  // None: thumbnails are read but shown as placeholders.
  std::function<std::unique_ptr<ImageTexture>(const platform::gui::Image&)> make_image_texture;
  std::function<void(const std::string&)> set_title;
  std::function<void()> repaint;  // thread-safe
  std::function<bool(KeyCode)> key_held;
  std::shared_ptr<ShotHarness> shot_harness = std::make_shared<ShotHarness>();
  // Sent to the window in the first frame (its minimum size).
  std::vector<platform::gui::WindowCommand> first_frame_commands;
};

// The window as the program opens it: title, class, 800 × 500 points, resizable, and the UI
// kept as a layer (the application lays its backdrop beneath). Benchmarks start from the same.
platform::gui::WindowOptions window_options();

class DesktopApp final : public platform::gui::Application {
 public:
  DesktopApp(platform::gui::CreationContext& creation, CliOptions options, AppServices services);
  ~DesktopApp() override;

  void logic(platform::gui::Context& ctx, platform::gui::WindowControl& window) override;
  void update(platform::gui::Context& ctx, platform::gui::WindowControl& window) override;
  std::array<float, 4> clear_color() const override;
  // The backdrop of the frame's screen, from its kept layer (none in fullscreen).
  void paint_background(const platform::gui::PaintTarget& target) override;
  const platform::gui::LayerTarget* background_picture(const platform::gui::PaintTarget& target) override;

  // Failures: one line on standard error and an error toast.
  void push_status(std::string text);
  std::optional<SaveEntry> create_save(const NewSave& save);
  void open_save(SaveEntry entry, bool boot_to_pc);
  void end_session();
  void leave_play_screen();
  void reload_saves();
  // Rebuilds the controls table from the bindings and writes config.toml.
  void save_config();
  // The close step: ends the session, then writes the settings if this window changed them.
  void on_exit();

  const DesktopConfig& config() const { return config_; }
  DesktopConfig& config() { return config_; }
  const std::filesystem::path& config_path() const { return config_path_; }
  const std::filesystem::path& saves_dir() const { return saves_dir_; }
  const std::vector<SaveEntry>& saves() const { return saves_; }
  const Bindings& bindings() const { return bindings_; }
  Bindings& bindings() { return bindings_; }
  const std::vector<StatusToast>& toasts() const { return toasts_; }
  EmuSession* session() { return session_.get(); }
  bool playing() const { return playing_; }
  const std::optional<ShotRequest>& shot() const { return shot_; }
  const std::optional<core::IrLinkHandles>& ir_link() const { return ir_link_; }
  void apply_play_actions(const std::vector<PlayAction>& actions, platform::gui::WindowControl& window);
  // The library's requests of one frame, in the order the library gives them.
  void apply_library_requests(LibraryRequests requests);
  // Shows a save's folder in the file manager (file_manager.hpp).
  void show_files(const std::filesystem::path& dir);
  // Reads the form's custom images and creates its save; failures are toasts.
  std::optional<SaveEntry> submit_new_save(const NewSaveForm& form);
  // What the Friends dialog asked for: settings, commands to the link thread, clipboard, toasts.
  void apply_friends_actions(const std::vector<FriendsAction>& actions);
  // The Friends dialog's inputs of this frame.
  FriendsView friends_view() const;

  const Modal& modal() const { return modal_; }
  Modal& modal() { return modal_; }
  // What the open dialog took from this frame's keyboard (modal_host.hpp).
  DialogKeys& dialog_keys() { return dialog_keys_; }
  // The thumbnail cache, by save folder: read once per save and kept (an unusable thumb.png is
  // remembered as none) until the cache is emptied, which every reload of the list does. The
  // list changes only with a reload, so once filled the cache is not looked over again.
  void refresh_thumbnails();
  void clear_thumbnail_cache() {
    thumbnails_.clear();
    thumbnails_filled_ = false;
  }
  // Whether the cache holds the folder, and its texture (null when none).
  bool thumbnail_cached(const std::string& folder) const { return thumbnails_.contains(folder); }
  ImTextureID thumbnail(const std::string& folder) const;
  // The file dialogs of the new-save forms; the close ends those still open.
  ImagePicks& image_picks() { return picks_; }
  const NewSaveForm& inline_form() const { return inline_form_; }
  NewSaveForm& inline_form() { return inline_form_; }

 private:
  void drain_events();
  void handle_keys();
  void set_fullscreen(bool on);
  bool dialog_open() const { return modal_.index() != 0; }
  // No dialog is open and no text field has the keyboard: keys press buttons.
  bool keyboard_free() const;
  void flush_window_commands(platform::gui::WindowControl& window);
  void play_frame(platform::gui::Context& ctx, platform::gui::WindowControl& window);
  void refresh_lcd();
  void store_buttons();
  void shot_step(platform::gui::WindowControl& window);
  bool shot_scene_settled() const;
  void set_title(const std::string& title);
  void prune_toasts();
  // A "Show files" that failed: the log line, and the box once no other dialog is open.
  void file_manager_failed(const std::filesystem::path& dir, const std::string& why);
  void reap_file_managers();
  void library_frame(platform::gui::Context& ctx);

  AppServices services_;
  DesktopConfig config_;
  // The settings as last read or written: the close step writes only when they differ.
  DesktopConfig config_on_disk_;
  std::filesystem::path config_path_;
  std::filesystem::path saves_dir_;
  std::vector<SaveEntry> saves_;
  Bindings bindings_;
  std::vector<StatusToast> toasts_;
  std::optional<ShotRequest> shot_;
  std::optional<std::chrono::steady_clock::time_point> shot_waiting_since_;
  std::optional<core::IrLinkHandles> ir_link_;
  std::unique_ptr<EmuSession> session_;
  std::unique_ptr<LcdTexture> lcd_texture_;
  bool playing_ = false;
  bool exited_ = false;
  std::uint16_t last_buttons_ = 0;
  // Window commands of this frame's actions (fullscreen on and off), sent after them.
  std::vector<platform::gui::WindowCommand> window_commands_;
  Modal modal_;
  DialogKeys dialog_keys_;
  // The empty library's own form, apart from the dialog slot.
  NewSaveForm inline_form_;
  std::map<std::string, std::unique_ptr<ImageTexture>> thumbnails_;
  bool thumbnails_filled_ = false;  // every listed save has its entry
  // The window header's icon, made at the first library frame.
  std::optional<std::unique_ptr<ImageTexture>> header_icon_;
  ImVec2 header_icon_size_{0, 0};
  ImagePicks picks_;
  // What this frame's screen wants behind its panels, and its kept picture.
  struct Backdrop {
    Rect rect;
    double time = 0;
  };
  std::optional<Backdrop> backdrop_;
  std::unique_ptr<BackdropLayer> backdrop_layer_;
  // Textures made or repainted since the last frame, for the window's kept UI layer.
  std::vector<ImTextureID> fresh_textures_;
  // File-manager openers still running; reaped as they exit.
  std::vector<FileManagerRun> openers_;
  // A failure's box that waits for the open dialog to close.
  std::optional<MessageDialog> waiting_box_;
};

}  // namespace desktop
