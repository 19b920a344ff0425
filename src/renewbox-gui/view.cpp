#include "renewbox-gui/view.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <type_traits>

#include "firmware_images/built_in.hpp"
#include "renewbox/firmware.hpp"

namespace renewbox_gui {
namespace {

using renewbox::ReflashError;
using Kind = ReflashError::Kind;
namespace event = renewbox::event;

constexpr std::string_view kVersion = renewbox::firmware::kBuiltinFirmwareVersion;
constexpr std::string_view kDoneText =
    "The handheld's software has been updated.\n\nIt is now safe to remove the Pocklet handheld device.";
// The emulator reads its flash when it starts: what was written over the cable runs after a
// restart (the play screen's Device menu).
constexpr std::string_view kEmulatorRestartNote =
    "The emulator keeps running the old software until you choose Device \u2192 Restart device in its window.";
constexpr std::string_view kBackupFirst =
    "A complete backup of the handheld's current contents will be saved first, and the handheld must stay attached "
    "for the whole update.";

void clear_modals(RenewboxView& view) {
  view.show_attach_note = false;
  view.show_done = false;
  view.done_on_emulator = false;
  view.show_up_to_date = false;
  view.show_confirm = false;
}

// Where the backup goes, with the home folder shortened to "~" so the modal stays short.
std::string folder_text(const std::filesystem::path& folder) {
  const std::string text = folder.string();
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return text;
  std::string prefix = home;
  if (prefix.back() != '/') prefix += '/';
  return text.starts_with(prefix) ? "~/" + text.substr(prefix.size()) : text;
}

// A full image carries its own character on page 511: say so, and where the old one is kept.
std::string character_replaced(std::string_view how, const std::filesystem::path& folder) {
  return fmt::format("{} the character stored on it is replaced too; the backup in {} keeps it.", how,
                     folder_text(folder));
}

}  // namespace

void reset_view(RenewboxView& view) {
  view.status_line = std::string(kIdleStatus);
  view.progress = 0.0f;
  view.ready = true;
  view.error_dialog.reset();
  clear_modals(view);
  view.downgrade_message.reset();
  view.phase = ViewPhase::Ready;
  view.version_text.reset();
  view.character_name.reset();
  view.backup_path.reset();
}

renewbox::ReflashCommand start_run(RenewboxView& view) {
  view.show_confirm = false;
  view.status_line = "Searching for handheld.";
  view.progress = 0.0f;
  view.ready = false;
  view.error_dialog.reset();
  clear_modals(view);
  view.downgrade_message.reset();
  view.phase = ViewPhase::Searching;
  view.version_text.reset();
  view.character_name.reset();
  view.backup_path.reset();
  if (view.firmware_file) return renewbox::command::StartFile{*view.firmware_file};
  return renewbox::command::StartBuiltin{};
}

std::string_view error_title(Kind kind) {
  switch (kind) {
    case Kind::FileRead:
    case Kind::NotAFlashImage: return "Firmware File";
    case Kind::AccessBlocked:
    case Kind::PermissionNeeded: return "Permission Required";
    case Kind::MultipleHandhelds: return "Device Error";
    default: return "Renewbox";
  }
}

std::optional<std::string_view> error_status_line(Kind kind) {
  switch (kind) {
    case Kind::NoHandheld: return "No Pocklet handheld detected.";
    case Kind::AccessBlocked: return "Pocklet handheld detected, but access was blocked.";
    case Kind::MultipleHandhelds: return "Multiple Pocklet handheld devices detected.";
    case Kind::ReadFailed: return "An error occurred while reading data from Pocklet handheld device.";
    case Kind::CharacterUnknown: return "The handheld's character could not be identified.";
    case Kind::BackupFailed: return "The backup could not be saved. The handheld was NOT modified.";
    case Kind::WriteFailed: return "An error occurred while updating the Pocklet handheld device.";
    case Kind::StandInRefused: return "The built-in firmware is not written to a real handheld.";
    case Kind::FinishUnconfirmed: return "The last step of the update could not be confirmed.";
    default: return std::nullopt;
  }
}

std::optional<std::string> character_name(std::uint8_t character) {
  const auto all = firmware_images::characters();
  if (character >= all.size()) return std::nullopt;
  return std::string(all[character].name);
}

std::string version_text(std::uint8_t patch_level, std::uint8_t major, std::uint8_t minor) {
  switch (patch_level) {
    case 0: return "1.09.03";
    case 1: return "1.09.04";
    case 2: return "1.09.??";
    default: return fmt::format("{}.{}", major, minor);
  }
}

std::string confirm_message(const RenewboxView& view) {
  if (view.firmware_file) {
    return fmt::format("This will replace the software on your Pocklet handheld with the selected firmware file.\n\n{}"
                       "\n\n{}",
                       kBackupFirst, character_replaced("The whole flash is written, so", view.backups_folder));
  }
  return fmt::format("This will update the software on your Pocklet handheld to version {} (nothing is changed if it "
                     "is already up to date).\n\n{}\n\n{}",
                     kVersion, kBackupFirst,
                     character_replaced("If it needs the whole image,", view.backups_folder));
}

std::string downgrade_message(std::uint8_t patch_level, std::uint8_t major, std::uint8_t minor,
                              const std::filesystem::path& backups_folder) {
  const std::string running =
      patch_level == renewbox::firmware::kNoPatchLevel
          ? fmt::format("software version {}, which is newer than", version_text(patch_level, major, minor))
          : std::string("an unrecognized 1.09 version of its software, which may be newer than");
  return fmt::format("Your Pocklet handheld is running {0} version {1}.\n\nContinuing will DOWNGRADE the handheld to "
                     "version {1}, replacing its current software. A complete backup of the handheld's current "
                     "contents will be saved first.\n\n{2}\n\nDo you want to downgrade?",
                     running, kVersion, character_replaced("The whole flash is written, so", backups_folder));
}

std::optional<std::string> status_tag(const RenewboxView& view) {
  if (view.character_name && view.version_text) return *view.character_name + " \u00B7 fw " + *view.version_text;
  if (view.version_text) return "fw " + *view.version_text;
  if (view.character_name) return *view.character_name;
  return std::nullopt;
}

void apply_event(RenewboxView& view, const renewbox::ReflashEvent& e) {
  std::visit(
      [&](const auto& ev) {
        using E = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<E, event::Failed>) {
          if (auto line = error_status_line(ev.error.kind)) view.status_line = std::string(*line);
          view.error_dialog.emplace(std::string(error_title(ev.error.kind)), renewbox::reflash_error_text(ev.error));
          clear_modals(view);
          view.downgrade_message.reset();
          view.ready = false;
          view.phase = ViewPhase::Error;
        } else if constexpr (std::is_same_v<E, event::Progress>) {
          view.progress = ev.fraction;
        } else if constexpr (std::is_same_v<E, event::WaitingForPermission>) {
          view.status_line = "Waiting for permission to access the handheld\u2026";
          view.phase = ViewPhase::Searching;
          view.ready = false;
        } else if constexpr (std::is_same_v<E, event::Connected>) {
          view.status_line = "Connected to Pocklet handheld.";
          view.phase = ViewPhase::Connected;
        } else if constexpr (std::is_same_v<E, event::Ready>) {
          view.show_attach_note = true;
          view.ready = false;
          view.phase = ViewPhase::Connected;
        } else if constexpr (std::is_same_v<E, event::Identified>) {
          view.version_text = version_text(ev.patch_level, ev.major, ev.minor);
          view.character_name = character_name(ev.character);
          view.phase = ViewPhase::Connected;
        } else if constexpr (std::is_same_v<E, event::AlreadyUpToDate>) {
          view.status_line = "This handheld is already up to date.";
          view.show_up_to_date = true;
          view.phase = ViewPhase::Connected;
        } else if constexpr (std::is_same_v<E, event::DowngradePrompt>) {
          view.downgrade_message = downgrade_message(ev.patch_level, ev.major, ev.minor, view.backups_folder);
          view.phase = ViewPhase::Connected;
        } else if constexpr (std::is_same_v<E, event::BackingUp>) {
          view.status_line = "Backing up handheld data...";
          view.progress = 0.0f;
          view.phase = ViewPhase::Updating;
        } else if constexpr (std::is_same_v<E, event::BackupSaved>) {
          view.status_line = "Backup saved.";
          view.backup_path = ev.path.string();
        } else if constexpr (std::is_same_v<E, event::Writing>) {
          view.status_line = "Updating handheld software. Do NOT disconnect your handheld.";
          view.progress = 0.0f;
          view.phase = ViewPhase::Updating;
        } else if constexpr (std::is_same_v<E, event::Done>) {
          view.status_line = "It is now safe to remove the Pocklet handheld device.";
          view.show_done = true;
          view.done_on_emulator = ev.emulated;
          view.progress = 1.0f;
          view.phase = ViewPhase::Connected;
        }
      },
      e);
}

std::string done_message(const RenewboxView& view) {
  std::string text(kDoneText);
  if (view.done_on_emulator) text += "\n\n" + std::string(kEmulatorRestartNote);
  return text;
}

void apply_file_choice(RenewboxView& view, const std::optional<std::filesystem::path>& chosen) {
  view.file_dialog_open = false;
  if (!chosen) return;
  auto loaded = renewbox::firmware::load_firmware_file(*chosen);
  if (!loaded) {
    view.error_dialog.emplace(std::string(error_title(loaded.error().kind)),
                              renewbox::reflash_error_text(loaded.error()));
    return;
  }
  view.firmware_file = *chosen;  // the bytes are dropped; the worker reads the file again
  reset_view(view);
}

}  // namespace renewbox_gui
