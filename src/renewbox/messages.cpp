#include "renewbox/messages.hpp"

#include <fmt/format.h>

#include "renewbox/firmware.hpp"

namespace renewbox {
namespace {

template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::string reflash_error_text(const ReflashError& error) {
  using K = ReflashError::Kind;
  switch (error.kind) {
    case K::FileRead:
      return "The firmware file could not be read.\n\n" + error.text;
    case K::NotAFlashImage:
      return fmt::format(
          "The selected file is not a Pocklet flash image.\n\nA flash image is exactly {} bytes; this file is {} bytes.",
          firmware::kFlashImageSize, error.length);
    case K::NoHandheld:
      return "No Pocklet handheld detected.";
    case K::AccessBlocked:
      return "Your Pocklet handheld is connected, but macOS blocked Renewbox from reading it.\n\n"
             "Open System Settings > Privacy & Security and allow Renewbox to access removable volumes (under Files "
             "and Folders, or grant it Full Disk Access). Then reconnect the handheld and try again.";
    case K::MultipleHandhelds:
      return "Multiple Pocklet handheld devices detected. Please connect only one device and try again.";
    case K::PermissionNeeded:
      return "Renewbox needs your permission to access the handheld.\n\nPlease approve the prompt and try again.";
    case K::HelperNotStarted:
      return "A component of Renewbox (the device helper) could not be started.\n\n"
             "This is an installation problem, not a device problem \u2014 reinstalling the application usually "
             "fixes it.";
    case K::HelperPackaging:
      return "This copy of Renewbox was packaged incorrectly: its privileged device helper cannot load libusb, and "
             "macOS will not let it run.\n\n"
             "This cannot be fixed from inside the app \u2014 the application package needs to be rebuilt and "
             "reinstalled.";
    case K::ReadFailed:
      return "An error occurred while reading data from the Pocklet handheld device.\n\nThe handheld was not "
             "modified.";
    case K::CharacterUnknown:
      return "The handheld's character could not be identified, so the built-in firmware for it could not be "
             "chosen.\n\n"
             "The handheld was not modified. If its data is damaged, an update can still be performed by choosing a "
             "firmware file yourself (the File\u2026 option).";
    case K::BackupFailed:
      return "The backup of your handheld could not be saved, so the update was cancelled.\n\nThe handheld was NOT "
             "modified.\n\n" +
             error.text;
    case K::WriteFailed:
      return "An error occurred while writing to the Pocklet handheld device.\n\n"
             "The handheld's software may be incomplete. Do not disconnect it; try the update again. A full backup "
             "of its previous contents was saved before writing began.";
    case K::Busy:
      return "An update is already in progress. Wait for it to finish.";
    case K::StandInRefused:
      return "The built-in firmware of this Renewbox is a stand-in made for the emulated handheld, so it is not "
             "written to a real Pocklet handheld.\n\n"
             "The handheld was not modified. To update it, choose a firmware file yourself (the File\u2026 option).";
    case K::FinishUnconfirmed:
      return "Every page of the update was written, but the handheld did not confirm the end of the update.\n\n"
             "Do not disconnect it; try the update again. A full backup of its previous contents was saved before "
             "writing began.";
  }
  return {};
}

std::string_view error_kind_name(ReflashError::Kind kind) {
  using K = ReflashError::Kind;
  switch (kind) {
    case K::FileRead: return "FileRead";
    case K::NotAFlashImage: return "NotAFlashImage";
    case K::NoHandheld: return "NoHandheld";
    case K::AccessBlocked: return "AccessBlocked";
    case K::MultipleHandhelds: return "MultipleHandhelds";
    case K::PermissionNeeded: return "PermissionNeeded";
    case K::HelperNotStarted: return "HelperNotStarted";
    case K::HelperPackaging: return "HelperPackaging";
    case K::ReadFailed: return "ReadFailed";
    case K::CharacterUnknown: return "CharacterUnknown";
    case K::BackupFailed: return "BackupFailed";
    case K::WriteFailed: return "WriteFailed";
    case K::Busy: return "Busy";
    case K::StandInRefused: return "StandInRefused";
    case K::FinishUnconfirmed: return "FinishUnconfirmed";
  }
  return "?";
}

std::string event_debug(const ReflashEvent& event) {
  return std::visit(
      Overload{
          [](const event::Failed& e) { return fmt::format("Failed({})", error_kind_name(e.error.kind)); },
          [](const event::Progress& e) { return fmt::format("Progress({})", e.fraction); },
          [](const event::WaitingForPermission&) { return std::string("WaitingForPermission"); },
          [](const event::Connected&) { return std::string("Connected"); },
          [](const event::Ready&) { return std::string("Ready"); },
          [](const event::Identified& e) {
            return fmt::format("Identified({}, {}, {}, {})", e.patch_level, e.character, e.major, e.minor);
          },
          [](const event::AlreadyUpToDate&) { return std::string("AlreadyUpToDate"); },
          [](const event::DowngradePrompt& e) {
            return fmt::format("DowngradePrompt({}, {}, {})", e.patch_level, e.major, e.minor);
          },
          [](const event::BackingUp&) { return std::string("BackingUp"); },
          [](const event::BackupSaved& e) { return fmt::format("BackupSaved({})", e.path.string()); },
          [](const event::Writing& e) { return fmt::format("Writing({})", e.pages); },
          [](const event::Done& e) { return std::string(e.emulated ? "Done(emulated)" : "Done"); },
      },
      event);
}

}  // namespace renewbox
