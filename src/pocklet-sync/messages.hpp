#pragma once
// The two message sets between the sync window and the session worker thread.
//
// The window holds the command sender and the event receiver; the worker holds the command
// receiver and the event sender (both channels unbounded, so sending never blocks). The
// window matches events on their kind (`std::get_if<SyncEvent::Timeout>(&event.kind)` or
// std::visit), never on a number.
//
// Every failure event ends the run: when the window sees one, the worker is already back in
// Idle with the 3D client killed, the server connection closed and the handheld released,
// so the next Start is accepted. SaveComplete ends a successful run the same way.
// AlreadyInProgress changes nothing. All other events report progress within a run.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/channel.hpp"

namespace pocklet_sync {

// Commands from the window to the worker, applied in the order sent, at most about one
// worker iteration (10 ms plus one step's work) after sending.
struct SyncCommand {
  // Idle: begin a run. Otherwise the worker answers AlreadyInProgress and nothing changes.
  struct Start {
    bool operator==(const Start&) const = default;
  };
  // AwaitContinue (after ConfirmAttached): read the handheld. Ignored in other states.
  struct Continue {
    bool operator==(const Continue&) const = default;
  };
  // AwaitCredentials (after CredentialsRequired): log in with these. Discarded otherwise.
  // The password is a secret: it is never logged and the worker forgets it when the run ends.
  struct Credentials {
    std::string user_name;
    std::string password;
    bool operator==(const Credentials&) const = default;
  };
  // GameRunning: request the download now. Nothing in the program sends it; the worker
  // leaves GameRunning by itself when the 3D client exits.
  struct Logoff {
    bool operator==(const Logoff&) const = default;
  };
  // Any state: end the current run at once; no event is sent.
  struct Cancel {
    bool operator==(const Cancel&) const = default;
  };
  // Any state: end the run, drop the events of this iteration unsent, and end the worker.
  struct Quit {
    bool operator==(const Quit&) const = default;
  };

  using Kind = std::variant<Start, Continue, Credentials, Logoff, Cancel, Quit>;
  Kind kind;

  template <class K>
    requires(!std::is_same_v<std::decay_t<K>, SyncCommand> && std::is_constructible_v<Kind, K>)
  SyncCommand(K k) : kind(std::move(k)) {}  // NOLINT: implicit, so `send(SyncCommand::Start{})` reads well
  bool operator==(const SyncCommand&) const = default;
};

// Events from the worker to the window, in the order the worker produced them.
// Percentages are 0 to 100.
struct SyncEvent {
  // Failures (each ends the run).
  struct NoHandheld { bool operator==(const NoHandheld&) const = default; };
  struct HandheldBlocked { bool operator==(const HandheldBlocked&) const = default; };
  struct MultipleHandhelds { bool operator==(const MultipleHandhelds&) const = default; };
  struct ReadFailed { bool operator==(const ReadFailed&) const = default; };
  struct SaveFailed { bool operator==(const SaveFailed&) const = default; };
  struct FirmwareTooOld {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    bool operator==(const FirmwareTooOld&) const = default;
  };
  struct FirmwareTooNew {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    bool operator==(const FirmwareTooNew&) const = default;
  };
  struct ConnectFailed { bool operator==(const ConnectFailed&) const = default; };
  struct Timeout { bool operator==(const Timeout&) const = default; };
  struct Disconnected { bool operator==(const Disconnected&) const = default; };
  // 253 (server result -3), 254 (-2), 255 (any other refusal, or no credentials stored).
  struct LoginFailed {
    std::uint8_t code = 0;
    bool operator==(const LoginFailed&) const = default;
  };
  struct UploadFailed { bool operator==(const UploadFailed&) const = default; };
  // Never sent by the worker; part of the set so the window can map it.
  struct DownloadFailed { bool operator==(const DownloadFailed&) const = default; };
  struct AccessNotAuthorized { bool operator==(const AccessNotAuthorized&) const = default; };
  // With `by_hand` set, the helper could not be made set-user-ID root because no administrator
  // prompt could be shown (`cause`), and `by_hand` are the commands that do it as root.
  struct HelperFailedToStart {
    std::string cause = {};
    std::string by_hand = {};
    bool operator==(const HelperFailedToStart&) const = default;
  };
  struct HelperPackagedIncorrectly { bool operator==(const HelperPackagedIncorrectly&) const = default; };
  struct ProtocolError { bool operator==(const ProtocolError&) const = default; };
  // Start arrived while a run is under way; the run is not disturbed.
  struct AlreadyInProgress { bool operator==(const AlreadyInProgress&) const = default; };
  // Progress.
  struct HandheldProgress {
    std::uint8_t percent = 0;
    bool operator==(const HandheldProgress&) const = default;
  };
  struct ServerProgress {
    std::uint8_t percent = 0;
    bool operator==(const ServerProgress&) const = default;
  };
  struct WaitingForPermission { bool operator==(const WaitingForPermission&) const = default; };
  struct HandheldConnected { bool operator==(const HandheldConnected&) const = default; };
  struct ReadingHandheld { bool operator==(const ReadingHandheld&) const = default; };
  struct HandheldReadDone { bool operator==(const HandheldReadDone&) const = default; };
  struct CharacterInfo {
    std::uint8_t character = 0;  // 0 to 7
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    bool operator==(const CharacterInfo&) const = default;
  };
  // The worker now waits for Continue.
  struct ConfirmAttached { bool operator==(const ConfirmAttached&) const = default; };
  // The worker now waits for Credentials.
  struct CredentialsRequired { bool operator==(const CredentialsRequired&) const = default; };
  struct Connecting { bool operator==(const Connecting&) const = default; };
  struct Uploading { bool operator==(const Uploading&) const = default; };
  struct Uploaded { bool operator==(const Uploaded&) const = default; };
  struct LoadingPlanet { bool operator==(const LoadingPlanet&) const = default; };
  struct GameStarted { bool operator==(const GameStarted&) const = default; };
  struct Downloading { bool operator==(const Downloading&) const = default; };
  struct SavingHandheld { bool operator==(const SavingHandheld&) const = default; };
  // The write-back has finished; the handheld may be removed. Ends the run.
  struct SaveComplete { bool operator==(const SaveComplete&) const = default; };
  // Starting the 3D client failed: "Failed to start game: {}". Ends the run.
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };
  // A download an earlier run kept for this handheld will never be written to it (`reason`:
  // the character changed since, the handheld refused it, or its file cannot be used). Its
  // file was renamed aside to `moved_to` (empty when that failed, the log says why), so no
  // later Play meets it again. The run goes on with the character the handheld holds.
  struct KeptDownloadSetAside {
    std::string reason;
    std::string moved_to;
    bool operator==(const KeptDownloadSetAside&) const = default;
  };

  using Kind = std::variant<NoHandheld, HandheldBlocked, MultipleHandhelds, ReadFailed, SaveFailed, FirmwareTooOld,
                            FirmwareTooNew, ConnectFailed, Timeout, Disconnected, LoginFailed, UploadFailed,
                            DownloadFailed, AccessNotAuthorized, HelperFailedToStart, HelperPackagedIncorrectly,
                            ProtocolError, AlreadyInProgress, HandheldProgress, ServerProgress,
                            WaitingForPermission, HandheldConnected, ReadingHandheld, HandheldReadDone,
                            CharacterInfo, ConfirmAttached, CredentialsRequired, Connecting, Uploading, Uploaded,
                            LoadingPlanet, GameStarted, Downloading, SavingHandheld, SaveComplete, Message,
                            KeptDownloadSetAside>;
  Kind kind;

  template <class K>
    requires(!std::is_same_v<std::decay_t<K>, SyncEvent> && std::is_constructible_v<Kind, K>)
  SyncEvent(K k) : kind(std::move(k)) {}  // NOLINT: implicit, so `events.push_back(SyncEvent::Timeout{})` reads well
  bool operator==(const SyncEvent&) const = default;

  // True for the kinds after which the worker is back in Idle (failures and SaveComplete).
  bool ends_run() const;
};

// The event's kind name with its payload, e.g. "HandheldProgress(100)", "CharacterInfo(3, 1, 9)",
// "LoginFailed(253)", "Message(Failed to start game: ...)", "KeptDownloadSetAside(reason; moved to)".
std::string describe(const SyncEvent& event);
// The command's kind name; a Credentials command shows the user name only, never the password.
std::string describe(const SyncCommand& command);

using CommandSender = common::Sender<SyncCommand>;
using CommandReceiver = common::Receiver<SyncCommand>;
using EventSender = common::Sender<SyncEvent>;
using EventReceiver = common::Receiver<SyncEvent>;

}  // namespace pocklet_sync
