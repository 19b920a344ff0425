#include "pocklet-sync-gui/view_state.hpp"

#include <fmt/format.h>

#include <array>

namespace pocklet_sync_gui {
namespace {

using pocklet_sync::SyncEvent;

// Texts the window shows. Where a text named a place that exists only on another desktop
// system, it says what to do here instead (device permissions and the device helper).
constexpr std::string_view kBlockedCard = "Pocklet handheld detected, but access was blocked.";
constexpr std::string_view kBlockedMessage =
    "Your Pocklet handheld is connected, but Linux blocked Pocklet Sync from reading it.\n\n"
    "Allow your user to access the handheld's USB device (copy the udev rule share/udev/rules.d/70-pocklet.rules "
    "of the install folder to /etc/udev/rules.d, or let Pocklet Sync use its device helper when it asks for "
    "permission). Then reconnect the handheld and try again.";
constexpr std::string_view kPackagedMessage =
    "This copy of Pocklet Sync was packaged or installed incorrectly: its privileged device helper is not "
    "installed set-user-ID root, or its files are damaged, so Linux will not let it run.\n\n"
    "This cannot be fixed from inside the app \u2014 the Pocklet Sync package needs to be reinstalled.";

constexpr std::string_view kSetAsideTitle = "Game Result Set Aside";

std::string version(std::uint8_t major, std::uint8_t minor) { return fmt::format("{}.{}", major, minor); }

std::string set_aside_text(const SyncEvent::KeptDownloadSetAside& e) {
  const std::string first =
      fmt::format("The game result kept from an earlier session was not written to this handheld: {}.", e.reason);
  if (e.moved_to.empty()) return first + "\n\nIt could not be moved aside; the log file says why.";
  return fmt::format("{}\n\nIt was moved aside to {} and will not be tried again.", first, e.moved_to);
}

// The helper failed to start. When no administrator prompt could make it set-user-ID root,
// reinstalling would not help: the message says what the log says, the cause and both ways
// out (short enough for the card to fit the window with a long install path).
std::string helper_not_started_message(const SyncEvent::HelperFailedToStart& failure) {
  if (failure.by_hand.empty()) {
    return "A component of Pocklet Sync (the device helper) could not be started.\n\nThis is an installation "
           "problem, not a device problem \u2014 reinstalling the application usually fixes it.";
  }
  return fmt::format("Pocklet Sync's device helper needs an administrator's permission once, and no password "
                     "prompt can be shown here: {}.\n\nArm it by hand as root:\n{}\nor set POCKLET_DEVICE_HELPER=0 "
                     "to reach the emulator without the helper.",
                     failure.cause, failure.by_hand);
}

struct ErrorTexts {
  enum Card { None, Handheld, Planet } card = None;
  std::string card_text;
  std::string title;
  std::string message;
};

std::optional<ErrorTexts> error_texts(const SyncEvent& event) {
  using E = ErrorTexts;
  return std::visit(
      [](const auto& e) -> std::optional<ErrorTexts> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, SyncEvent::NoHandheld>)
          return E{E::Handheld, "No Pocklet handheld detected.", "Error", "No Pocklet handheld detected."};
        else if constexpr (std::is_same_v<T, SyncEvent::HandheldBlocked>)
          return E{E::Handheld, std::string(kBlockedCard), "Permission Required", std::string(kBlockedMessage)};
        else if constexpr (std::is_same_v<T, SyncEvent::MultipleHandhelds>)
          return E{E::Handheld, "Multiple Pocklet handheld devices detected.", "Device Error",
                   "Multiple Pocklet handheld devices detected. Please connect only one device and try again."};
        else if constexpr (std::is_same_v<T, SyncEvent::ReadFailed>)
          return E{E::Handheld, "An error occurred while reading data from Pocklet handheld device.", "Error",
                   "An error occurred while reading data from Pocklet handheld device."};
        else if constexpr (std::is_same_v<T, SyncEvent::SaveFailed>)
          return E{E::Handheld, "An error occurred while saving data to Pocklet handheld device.", "Error",
                   "An error occurred while saving data to Pocklet handheld device."};
        else if constexpr (std::is_same_v<T, SyncEvent::FirmwareTooOld>)
          return E{E::Handheld,
                   "The software on your Pocklet handheld must be updated to version 1.9 before you can use this "
                   "program.",
                   "Pocklet Sync",
                   fmt::format("The software on your Pocklet handheld (version {}) must be updated to version {} "
                               "before you can use this program.",
                               version(e.major, e.minor), version(1, 9))};
        else if constexpr (std::is_same_v<T, SyncEvent::FirmwareTooNew>)
          return E{E::Handheld, "The software on your Pocklet handheld is newer than this program supports.",
                   "Pocklet Sync",
                   fmt::format("Your Pocklet handheld is running software version {}, which is newer than this "
                               "program supports.",
                               version(e.major, e.minor))};
        else if constexpr (std::is_same_v<T, SyncEvent::ConnectFailed>)
          return E{E::Planet,
                   "Failed to connect to server. Please check your network connection and server settings.",
                   "Network Error",
                   "Failed to connect to server. Please check your network connection and server settings."};
        else if constexpr (std::is_same_v<T, SyncEvent::Timeout>)
          return E{E::Planet, "Timeout while connecting to server. Check your internet connection and try again.",
                   "Network Error", "Timeout while connecting to server.\nCheck your internet connection and try again."};
        else if constexpr (std::is_same_v<T, SyncEvent::Disconnected>)
          return E{E::Planet, "Disconnected from server.", "Network Error", "Disconnected from server."};
        else if constexpr (std::is_same_v<T, SyncEvent::LoginFailed>) {
          if (e.code == 253) return E{E::None, "", "Login Error", "This user account is already logged on."};
          if (e.code == 254)
            return E{E::None, "", "Login Failed",
                     "The user name and/or password you are trying to login with is incorrect.\n\nPlease check "
                     "that they match those you provided when registering."};
          return E{E::None, "", "Error", "An error occurred during logon."};
        } else if constexpr (std::is_same_v<T, SyncEvent::UploadFailed>)
          return E{E::Planet, "Character upload to server failed.", "Error", "An error occurred during character upload."};
        else if constexpr (std::is_same_v<T, SyncEvent::DownloadFailed>)
          return E{E::Planet, "Failed to download character from server.", "Error",
                   "An error occurred while downloading data from server."};
        else if constexpr (std::is_same_v<T, SyncEvent::AccessNotAuthorized>)
          return E{E::None, "", "Permission Required",
                   "Pocklet Sync needs your permission to access the handheld.\n\nPlease approve the prompt and try "
                   "again."};
        else if constexpr (std::is_same_v<T, SyncEvent::HelperFailedToStart>)
          return E{E::None, "", "Pocklet Sync", helper_not_started_message(e)};
        else if constexpr (std::is_same_v<T, SyncEvent::HelperPackagedIncorrectly>)
          return E{E::None, "", "Pocklet Sync", std::string(kPackagedMessage)};
        else if constexpr (std::is_same_v<T, SyncEvent::ProtocolError>)
          return E{E::None, "", "Error", "An internal error occurred while preparing data for the server."};
        else if constexpr (std::is_same_v<T, SyncEvent::AlreadyInProgress>)
          return E{E::Planet, "Sync already in progress.", "Error",
                   "Sync is already in progress. Wait for the current sync to finish."};
        else if constexpr (std::is_same_v<T, SyncEvent::Message>)
          return E{E::Planet, "An error occurred.", "Error", e.text};
        else
          return std::nullopt;
      },
      event.kind);
}

}  // namespace

std::string_view character_name(std::uint8_t index) {
  static constexpr std::array<std::string_view, 8> kNames = {"Brae", "Oriela", "Garno", "Zell",
                                                             "Jub",  "Thumble", "Vollarn", "Quenby"};
  return index < kNames.size() ? kNames[index] : std::string_view{};
}

void reset_to_idle(SyncView& v) {
  v.handheld_text = "Connect a Pocklet handheld, then press Play.";
  v.planet_text = "Not connected to Planet Osta.";
  v.handheld_progress = 0;
  v.server_progress = 0;
  v.play_enabled = true;
  v.error_modal.reset();
  v.phase = ViewPhase::Ready;
  v.show_attached_note = v.show_signin = v.show_ejected_note = v.game_running = v.saving = false;
  v.character_name.reset();
  v.version_text.reset();
}

void begin_play(SyncView& v) {
  v.handheld_text = "Searching for handheld.";
  v.planet_text = "PLEASE WAIT";
  v.handheld_progress = 0;
  v.server_progress = 0;
  v.play_enabled = false;
  v.error_modal.reset();
  v.show_attached_note = v.show_signin = v.show_ejected_note = v.game_running = v.saving = false;
  v.phase = ViewPhase::Searching;
  v.character_name.reset();
  v.version_text.reset();
}

bool apply_event(SyncView& v, const SyncEvent& event) {
  if (auto error = error_texts(event)) {
    if (error->card == ErrorTexts::Handheld) v.handheld_text = error->card_text;
    if (error->card == ErrorTexts::Planet) v.planet_text = error->card_text;
    v.error_modal = std::pair(error->title, error->message);
    v.show_attached_note = v.show_signin = v.show_ejected_note = v.game_running = v.saving = v.play_enabled = false;
    v.phase = ViewPhase::Error;
    return false;
  }
  return std::visit(
      [&v](const auto& e) -> bool {
        using T = std::decay_t<decltype(e)>;
        using P = ViewPhase;
        if constexpr (std::is_same_v<T, SyncEvent::HandheldProgress>) {
          v.handheld_progress = e.percent;
          return true;
        } else if constexpr (std::is_same_v<T, SyncEvent::ServerProgress>) {
          v.server_progress = e.percent;
        } else if constexpr (std::is_same_v<T, SyncEvent::WaitingForPermission>) {
          v.handheld_text = "Waiting for permission to access the handheld\u2026";
          v.play_enabled = false;
          v.phase = P::Searching;
        } else if constexpr (std::is_same_v<T, SyncEvent::HandheldConnected>) {
          v.handheld_text = "Connected to Pocklet handheld.";
          v.phase = P::Connected;
        } else if constexpr (std::is_same_v<T, SyncEvent::ReadingHandheld>) {
          v.handheld_text = "Reading data from handheld...";
        } else if constexpr (std::is_same_v<T, SyncEvent::HandheldReadDone>) {
          v.handheld_text = "Finished reading handheld data.";
          v.saving = false;  // a download kept by an earlier run is written before this
        } else if constexpr (std::is_same_v<T, SyncEvent::CharacterInfo>) {
          v.character_index = e.character;
          v.character_name = std::string(character_name(e.character));
          v.version_text = version(e.major, e.minor);
          v.phase = P::Connected;
        } else if constexpr (std::is_same_v<T, SyncEvent::ConfirmAttached>) {
          v.show_attached_note = true;
          v.play_enabled = false;
          v.phase = P::Connected;
        } else if constexpr (std::is_same_v<T, SyncEvent::CredentialsRequired>) {
          v.show_attached_note = false;
          v.show_signin = true;
          v.play_enabled = false;
          v.phase = P::Connected;
        } else if constexpr (std::is_same_v<T, SyncEvent::Connecting>) {
          v.planet_text = "Connecting to server...";
          v.phase = P::Connected;
        } else if constexpr (std::is_same_v<T, SyncEvent::Uploading>) {
          v.planet_text = "Uploading character to server...";
          v.phase = P::Connected;
        } else if constexpr (std::is_same_v<T, SyncEvent::Uploaded>) {
          v.planet_text = "Character uploaded to server.";
          v.phase = P::Connected;
        } else if constexpr (std::is_same_v<T, SyncEvent::LoadingPlanet>) {
          v.handheld_text = "Do NOT disconnect your handheld.";
          v.planet_text = "Loading Planet Osta.";
          v.phase = P::Connected;
        } else if constexpr (std::is_same_v<T, SyncEvent::GameStarted>) {
          v.handheld_text = "Do NOT disconnect your handheld.";
          v.planet_text = "Connected to Planet Osta.";
          v.game_running = true;
          v.phase = P::Connected;
        } else if constexpr (std::is_same_v<T, SyncEvent::Downloading>) {
          v.handheld_text = "PLEASE WAIT";
          v.planet_text = "Downloading files...";
          v.game_running = false;
          v.saving = true;
          v.phase = P::Syncing;
          return true;
        } else if constexpr (std::is_same_v<T, SyncEvent::SavingHandheld>) {
          v.handheld_text = "Saving data to Pocklet handheld device...";
          v.saving = true;
          v.handheld_progress = 0;
          v.phase = P::Syncing;
          return true;
        } else if constexpr (std::is_same_v<T, SyncEvent::KeptDownloadSetAside>) {
          v.notice_modal = std::pair(std::string(kSetAsideTitle), set_aside_text(e));
        } else if constexpr (std::is_same_v<T, SyncEvent::SaveComplete>) {
          v.handheld_text = "It is now safe to remove the Pocklet handheld device.";
          v.saving = false;
          v.show_ejected_note = true;
          v.handheld_progress = 100;
          v.phase = P::Connected;
          return true;
        }
        return false;
      },
      event.kind);
}

}  // namespace pocklet_sync_gui
