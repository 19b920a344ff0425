#pragma once
// The sync session: the worker thread's state machine that carries one character from the
// attached handheld to the sync server and back.
//
// A window starts the worker like this:
//
//   auto [command_tx, command_rx] = common::channel<pocklet_sync::SyncCommand>();
//   auto [event_tx, event_rx] = common::channel<pocklet_sync::SyncEvent>();
//   pocklet_device::SocketInterrupt interrupt;
//   std::thread worker(pocklet_sync::session::sync_worker_main, std::move(command_rx),
//                      std::move(event_tx), settings, interrupt);
//   ...
//   interrupt.interrupt();  // ends an exchange with the handheld that blocks the worker
//   command_tx.send(pocklet_sync::SyncCommand::Quit{});
//   worker.join();
//
// Every 10 ms the worker applies all pending commands, sends the events they caused, watches
// the 3D client, runs one step of the state machine and sends that step's events. It never
// wakes the window; the window drains the event channel when it draws. Log target:
// "pocklet_sync::session".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_guard.hpp"
#include "pocklet-device/device_backend.hpp"
#include "pocklet-device/device_error.hpp"
#include "pocklet-device/handheld_door.hpp"
#include "pocklet-device/helper_connection.hpp"
#include "pocklet-device/socket_interrupt.hpp"
#include "pocklet-flash/cache.hpp"
#include "pocklet-flash/character.hpp"
#include "pocklet-sync/clock.hpp"
#include "pocklet-sync/messages.hpp"
#include "pocklet-sync/settings.hpp"
#include "pocklet-sync/transport_connection.hpp"

namespace pocklet_sync::session {

enum class SyncState : std::uint8_t {
  Idle = 0,
  AcquireHandheld = 1,
  OpenHelper = 2,
  HandheldAcquired = 3,
  AwaitContinue = 4,
  ReadHandheld = 5,
  HandheldRead = 6,
  ConnectServer = 7,
  SendHello = 8,
  AwaitHello = 9,
  AwaitCredentials = 10,
  SendLogin = 11,
  AwaitLogin = 12,
  UploadCharacter = 13,
  AwaitUpload = 14,
  StartGame = 15,
  GameRunning = 16,
  RequestDownload = 17,
  AwaitDownload = 18,
  SaveToHandheld = 19,
  Done = 20,  // the last state: kSyncStateCount counts up to it
};
inline constexpr std::size_t kSyncStateCount = static_cast<std::size_t>(SyncState::Done) + 1;
std::string_view state_name(SyncState state);

// A server reply awaited for longer than this ends the run with Timeout; exactly this long
// is not yet too late.
inline constexpr std::chrono::seconds kReplyTimeout{15};
inline constexpr std::chrono::milliseconds kLoopPause{10};
// At most this many state handlers run in one step.
inline constexpr int kMaxHandlersPerStep = 16;

// Progress of the write-back: Prepare writes the record into the cache, Commit writes one
// dirty page per step, Finish ends the write series.
struct SaveStep {
  enum class Kind : std::uint8_t { None, Prepare, Commit, Finish };
  Kind kind = Kind::None;
  std::vector<std::uint16_t> pages;  // Commit: dirty pages, ascending
  std::size_t next = 0;              // Commit: index of the next page
};

struct Credentials {
  std::string user_name;
  std::string password;  // never logged; forgotten when the run ends
};

// How the session reaches the handheld. The program uses HandheldAccess::system("sync"); a
// test or the test driver may open a mock backend or a helper connection to a stand-in.
using HandheldAccess = pocklet_device::HandheldAccess;

struct SyncSession {
  // `interrupt` lets the window end an exchange with the handheld that blocks the worker
  // (pocklet-device/socket_interrupt.hpp).
  explicit SyncSession(SyncSettings settings, std::shared_ptr<Clock> clock = steady_clock(),
                       HandheldAccess access = HandheldAccess::system("sync"),
                       pocklet_device::SocketInterrupt interrupt = {});

  SyncSettings settings;
  std::optional<pocklet_flash::FlashCache> cache;  // owns the backend from the read on
  std::optional<Credentials> credentials;
  std::optional<pocklet_device::DeviceBackend> backend;  // between acquisition and the read
  SaveStep save_step;
  std::optional<platform::ChildGuard> game;
  Clock::time_point state_entered;
  std::optional<transport::Connection> connection;
  pocklet_flash::CharacterRecord record{};
  // The record as read from the handheld (and uploaded), kept beside a download whose
  // write-back does not finish (kept_download.hpp).
  pocklet_flash::CharacterRecord uploaded{};
  std::uint8_t unit = 0;
  SyncState state = SyncState::Idle;
  // The write-back under way is that of a download kept by an earlier run; the run goes on
  // to the server once it is written.
  bool writing_kept_download = false;
  // The handheld of this run (DeviceBackend::unit), taken when it is read; kept downloads are
  // filed under it.
  std::string handheld_unit;
  // This run's download is in its kept file, written before the first page of it.
  bool download_kept = false;

  std::shared_ptr<Clock> clock;
  // Acquires the handheld and keeps the helper between runs.
  pocklet_device::HandheldDoor door;
  std::chrono::milliseconds connect_timeout = transport::kConnectTimeout;
  std::chrono::milliseconds send_timeout = transport::kSendTimeout;
};

using Events = std::vector<SyncEvent>;

// Applies one command as the command table says; events it causes (only AlreadyInProgress)
// are appended. Returns false for Quit, after the run has been ended.
bool apply_command(SyncSession& session, SyncCommand command, Events& events);

// One step of the state machine: reply time-out, receive and act on packets, handlers.
Events sync_session_step(SyncSession& session);

// Checks the 3D client once in GameRunning; when it has exited, the download is requested.
void watch_game_client(SyncSession& session);

// Ends the current run from any state: kills the 3D client, closes the server connection,
// releases the cache and backend (a helper connection is parked for the next run), forgets
// the credentials and the record, and returns to Idle. A run ended while a save step is under
// way (a failed write, Cancel or Quit) leaves the download on disk for the next run (it was
// kept before the first page was written, or is kept now); a refused record ends the step
// before, as no later run could write it either.
void disconnect_session(SyncSession& session);

// Moves to `state` and restarts its entry clock.
void enter(SyncSession& session, SyncState state);

// Sends one frame; on failure sends Disconnected, ends the run and returns false.
bool send_packet(SyncSession& session, std::span<const std::uint8_t> frame, Events& events);

// The worker thread's body; returns after Quit. A window that closes fires `interrupt` before
// it sends Quit, so a worker blocked on the helper or an emulator endpoint sees Quit at once.
void sync_worker_main(CommandReceiver commands, EventSender events, SyncSettings settings,
                      pocklet_device::SocketInterrupt interrupt = {});
// The same over a prepared session (its clock and handheld access).
void sync_worker_main(CommandReceiver commands, EventSender events, SyncSession session);

}  // namespace pocklet_sync::session
