#include "pocklet-sync/messages.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <type_traits>

namespace pocklet_sync {
namespace {

// Kind names in declaration order of SyncEvent::Kind.
constexpr std::array<std::string_view, 37> kEventNames = {
    "NoHandheld",          "HandheldBlocked",     "MultipleHandhelds",   "ReadFailed",
    "SaveFailed",          "FirmwareTooOld",      "FirmwareTooNew",      "ConnectFailed",
    "Timeout",             "Disconnected",        "LoginFailed",         "UploadFailed",
    "DownloadFailed",      "AccessNotAuthorized", "HelperFailedToStart", "HelperPackagedIncorrectly",
    "ProtocolError",       "AlreadyInProgress",   "HandheldProgress",    "ServerProgress",
    "WaitingForPermission", "HandheldConnected",  "ReadingHandheld",     "HandheldReadDone",
    "CharacterInfo",       "ConfirmAttached",     "CredentialsRequired", "Connecting",
    "Uploading",           "Uploaded",            "LoadingPlanet",       "GameStarted",
    "Downloading",         "SavingHandheld",      "SaveComplete",        "Message",
    "KeptDownloadSetAside"};
static_assert(kEventNames.size() == std::variant_size_v<SyncEvent::Kind>);

constexpr std::array<std::string_view, 6> kCommandNames = {"Start", "Continue", "Credentials",
                                                           "Logoff", "Cancel",   "Quit"};
static_assert(kCommandNames.size() == std::variant_size_v<SyncCommand::Kind>);

}  // namespace

bool SyncEvent::ends_run() const {
  return std::visit(
      [](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        return std::is_same_v<K, NoHandheld> || std::is_same_v<K, HandheldBlocked> ||
               std::is_same_v<K, MultipleHandhelds> || std::is_same_v<K, ReadFailed> ||
               std::is_same_v<K, SaveFailed> || std::is_same_v<K, FirmwareTooOld> ||
               std::is_same_v<K, FirmwareTooNew> || std::is_same_v<K, ConnectFailed> ||
               std::is_same_v<K, Timeout> || std::is_same_v<K, Disconnected> || std::is_same_v<K, LoginFailed> ||
               std::is_same_v<K, UploadFailed> || std::is_same_v<K, AccessNotAuthorized> ||
               std::is_same_v<K, HelperFailedToStart> || std::is_same_v<K, HelperPackagedIncorrectly> ||
               std::is_same_v<K, ProtocolError> || std::is_same_v<K, Message> || std::is_same_v<K, SaveComplete>;
      },
      kind);
}

std::string describe(const SyncEvent& event) {
  const std::string_view name = kEventNames[event.kind.index()];
  return std::visit(
      [name](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, SyncEvent::FirmwareTooOld> || std::is_same_v<K, SyncEvent::FirmwareTooNew>) {
          return fmt::format("{}({}, {})", name, k.major, k.minor);
        } else if constexpr (std::is_same_v<K, SyncEvent::LoginFailed>) {
          return fmt::format("{}({})", name, k.code);
        } else if constexpr (std::is_same_v<K, SyncEvent::HandheldProgress> ||
                             std::is_same_v<K, SyncEvent::ServerProgress>) {
          return fmt::format("{}({})", name, k.percent);
        } else if constexpr (std::is_same_v<K, SyncEvent::CharacterInfo>) {
          return fmt::format("{}({}, {}, {})", name, k.character, k.major, k.minor);
        } else if constexpr (std::is_same_v<K, SyncEvent::Message>) {
          return fmt::format("{}({})", name, k.text);
        } else if constexpr (std::is_same_v<K, SyncEvent::KeptDownloadSetAside>) {
          return fmt::format("{}({}; {})", name, k.reason, k.moved_to);
        } else {
          return std::string(name);
        }
      },
      event.kind);
}

std::string describe(const SyncCommand& command) {
  const std::string_view name = kCommandNames[command.kind.index()];
  if (const auto* credentials = std::get_if<SyncCommand::Credentials>(&command.kind)) {
    return fmt::format("{}(user {})", name, credentials->user_name);
  }
  return std::string(name);
}

}  // namespace pocklet_sync
