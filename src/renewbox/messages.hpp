#pragma once
// The messages between the updater's window and its update worker: commands in, events out,
// and the errors that end a run with their user-facing texts.
//
// The window holds the command sender and the event receiver, the worker the other two ends;
// both channels are unbounded, so neither side ever waits for the other.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "common/channel.hpp"

namespace renewbox {

// Why a run ended (or a command was refused). `text` carries the cause for FileRead and
// BackupFailed, `length` the file's size for NotAFlashImage.
struct ReflashError {
  enum class Kind : std::uint8_t {
    FileRead = 0,
    NotAFlashImage = 1,
    NoHandheld = 2,
    AccessBlocked = 3,
    MultipleHandhelds = 4,
    PermissionNeeded = 5,
    HelperNotStarted = 6,
    HelperPackaging = 7,
    ReadFailed = 8,
    CharacterUnknown = 9,
    BackupFailed = 10,
    WriteFailed = 11,
    Busy = 12,
    // The built-in images hold this suite's own stand-in firmware: they are written only to
    // the emulated handheld, the mock, or a handheld that already runs a stand-in image.
    StandInRefused = 13,
    // Every page was written but the handheld did not confirm the end of the write series.
    FinishUnconfirmed = 14,
  };
  Kind kind;
  std::string text;          // FileRead, BackupFailed
  std::uint64_t length = 0;  // NotAFlashImage

  static ReflashError of(Kind kind) { return {kind, {}, 0}; }
  bool operator==(const ReflashError&) const = default;
};

// The error's full text: its paragraphs joined by one empty line.
std::string reflash_error_text(const ReflashError& error);

namespace command {
struct StartBuiltin {};
struct StartFile {
  std::filesystem::path path;
};
struct Continue {};
struct ConfirmDowngrade {};
struct Reset {};
struct Shutdown {};
}  // namespace command

using ReflashCommand = std::variant<command::StartBuiltin, command::StartFile, command::Continue,
                                    command::ConfirmDowngrade, command::Reset, command::Shutdown>;

namespace event {
struct Failed {
  ReflashError error;
  bool operator==(const Failed&) const = default;
};
struct Progress {
  float fraction;  // of the current phase, 0..1
  bool operator==(const Progress&) const = default;
};
struct WaitingForPermission {
  bool operator==(const WaitingForPermission&) const = default;
};
struct Connected {
  bool operator==(const Connected&) const = default;
};
struct Ready {
  bool operator==(const Ready&) const = default;
};
struct Identified {
  std::uint8_t patch_level;  // 0 1.09.03, 1 1.09.04, 2 another 1.09, 3 not firmware 1.09
  std::uint8_t character;    // 0..7, 8 unknown
  std::uint8_t major;
  std::uint8_t minor;
  bool operator==(const Identified&) const = default;
};
struct AlreadyUpToDate {
  bool operator==(const AlreadyUpToDate&) const = default;
};
struct DowngradePrompt {
  std::uint8_t patch_level;
  std::uint8_t major;
  std::uint8_t minor;
  bool operator==(const DowngradePrompt&) const = default;
};
struct BackingUp {
  bool operator==(const BackingUp&) const = default;
};
struct BackupSaved {
  std::filesystem::path path;
  bool operator==(const BackupSaved&) const = default;
};
struct Writing {
  std::uint64_t pages;
  bool operator==(const Writing&) const = default;
};
struct Done {
  // The handheld was the emulator's: it keeps running the old firmware until it restarts.
  bool emulated = false;
  bool operator==(const Done&) const = default;
};
}  // namespace event

using ReflashEvent =
    std::variant<event::Failed, event::Progress, event::WaitingForPermission, event::Connected, event::Ready,
                 event::Identified, event::AlreadyUpToDate, event::DowngradePrompt, event::BackingUp,
                 event::BackupSaved, event::Writing, event::Done>;

// "Progress(0.5)", "Failed(WriteFailed)", "Writing(3)": for logs and test failures.
std::string event_debug(const ReflashEvent& event);
// "WriteFailed".
std::string_view error_kind_name(ReflashError::Kind kind);

using CommandSender = common::Sender<ReflashCommand>;
using CommandReceiver = common::Receiver<ReflashCommand>;
using EventSender = common::Sender<ReflashEvent>;
using EventReceiver = common::Receiver<ReflashEvent>;

}  // namespace renewbox
