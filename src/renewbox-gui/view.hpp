#pragma once
// What the updater's window shows, as plain data: the status line and card rows, the status
// phase, which modal is open, and the rules that turn the worker's events, the user's start
// and the file dialog's answer into it. No drawing here, so every rule runs without a display.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "renewbox/messages.hpp"

namespace renewbox_gui {

enum class ViewPhase : std::uint8_t { Ready = 0, Searching = 1, Connected = 2, Updating = 3, Error = 4 };

struct RenewboxView {
  std::string status_line;
  std::optional<std::filesystem::path> firmware_file;  // none: the built-in image
  std::optional<std::string> version_text;
  std::optional<std::string> character_name;
  std::optional<std::string> backup_path;
  std::optional<std::string> downgrade_message;                     // present: the downgrade modal
  std::optional<std::pair<std::string, std::string>> error_dialog;  // (title, message)
  float progress = 0.0f;
  bool show_attach_note = false;
  bool show_done = false;
  bool done_on_emulator = false;  // the Update Complete modal also says how the emulator gets it
  bool show_up_to_date = false;
  bool show_confirm = false;
  bool ready = false;  // no run is active or waiting to be acknowledged
  bool file_dialog_open = false;
  ViewPhase phase = ViewPhase::Ready;
  // Where backups go, named in the texts that warn about the character being replaced.
  std::filesystem::path backups_folder;
};

inline constexpr std::string_view kIdleStatus = "Connect a Pocklet handheld, then press Update handheld.";

// Back to the idle view; the firmware file, the file-dialog state and the folder stay.
void reset_view(RenewboxView& view);

// "Start update": the view of a starting run, and the command that starts it.
renewbox::ReflashCommand start_run(RenewboxView& view);

// One event of the worker.
void apply_event(RenewboxView& view, const renewbox::ReflashEvent& event);

// The file dialog's answer: a file of the right size becomes the firmware file (and the view
// is reset); a wrong one opens the "Firmware File" error and changes nothing else.
void apply_file_choice(RenewboxView& view, const std::optional<std::filesystem::path>& chosen);

// The error modal's title and the status line a failure sets (none: unchanged).
std::string_view error_title(renewbox::ReflashError::Kind kind);
std::optional<std::string_view> error_status_line(renewbox::ReflashError::Kind kind);

// "Brae" .. "Quenby"; none for 8 and above.
std::optional<std::string> character_name(std::uint8_t character);
// "1.09.03", "1.09.04", "1.09.??", or "{major}.{minor}" when the handheld does not run 1.09.
std::string version_text(std::uint8_t patch_level, std::uint8_t major, std::uint8_t minor);

// The "Update Complete" modal's text; for the emulator's handheld it also says that the
// emulator runs the new firmware only once restarted.
std::string done_message(const RenewboxView& view);

// The texts of the "Update Handheld" confirmation and of the downgrade question.
std::string confirm_message(const RenewboxView& view);
std::string downgrade_message(std::uint8_t patch_level, std::uint8_t major, std::uint8_t minor,
                              const std::filesystem::path& backups_folder);

// "{name} · fw {version}", "fw {version}", the name alone, or nothing.
std::optional<std::string> status_tag(const RenewboxView& view);

}  // namespace renewbox_gui
