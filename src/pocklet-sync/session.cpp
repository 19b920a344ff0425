#include "pocklet-sync/session.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include "common/log.hpp"
#include "common/state_table.hpp"
#include "pocklet-sync/game.hpp"
#include "pocklet-sync/handheld_steps.hpp"
#include "pocklet-sync/transport_packet.hpp"

namespace pocklet_sync::session {
namespace {

constexpr std::string_view kLog = "pocklet_sync::session";

using transport::ClientPacket;
using transport::ServerPacket;

// Ends the run after an encoding failure.
void report_protocol_error(SyncSession& session, Events& events, transport::EncodeError error) {
  common::log::error(kLog, "protocol encode failed: {}", transport::encode_error_text(error));
  events.push_back(SyncEvent::ProtocolError{});
  disconnect_session(session);
}

// Encodes and sends a client packet; false when the run has ended.
bool send_client_packet(SyncSession& session, const ClientPacket& packet, Events& events) {
  auto frame = transport::encode(packet);
  if (!frame) {
    report_protocol_error(session, events, frame.error());
    return false;
  }
  // The kind and size only: a LOGIN frame carries the password's digest.
  common::log::trace(kLog, "sending {} ({} bytes)", transport::packet_kind_name(packet), frame->size());
  return send_packet(session, *frame, events);
}

void handle_handheld_read(SyncSession& session, Events& events) {
  events.push_back(SyncEvent::Connecting{});
  events.push_back(SyncEvent::ServerProgress{0});
  enter(session, SyncState::ConnectServer);
}

void handle_connect_server(SyncSession& session, Events& events) {
  common::log::debug(kLog, "connecting to the sync server {}:{}", session.settings.host, session.settings.port);
  auto connection =
      transport::Connection::connect(session.settings.host, session.settings.port, session.connect_timeout);
  if (!connection) {
    // Host and port as fields: a user's report then says which server could not be reached.
    common::log::record_with(common::log::Level::Warn, kLog,
                             {{"host", session.settings.host}, {"port", std::to_string(session.settings.port)}},
                             "server connect failed: {}", connection.error().text);
    if (connection.error().timed_out) {
      events.push_back(SyncEvent::Timeout{});
    } else {
      events.push_back(SyncEvent::ConnectFailed{});
    }
    disconnect_session(session);
    return;
  }
  common::log::debug(kLog, "connected to the sync server");
  session.connection = std::move(*connection);
  events.push_back(SyncEvent::ServerProgress{50});
  enter(session, SyncState::SendHello);
}

void handle_send_hello(SyncSession& session, Events& events) {
  if (send_client_packet(session, {ClientPacket::Hello{}}, events)) enter(session, SyncState::AwaitHello);
}

void handle_send_login(SyncSession& session, Events& events) {
  if (!session.credentials) {
    common::log::warn(kLog, "login requested without credentials");
    events.push_back(SyncEvent::LoginFailed{255});
    disconnect_session(session);
    return;
  }
  // The frame carries a digest of the password; neither it nor the frame is ever logged.
  const ClientPacket login{ClientPacket::Login{session.credentials->user_name, session.credentials->password}};
  if (send_client_packet(session, login, events)) enter(session, SyncState::AwaitLogin);
}

void handle_upload_character(SyncSession& session, Events& events) {
  events.push_back(SyncEvent::Uploading{});
  const ClientPacket upload{ClientPacket::Upload{std::span<const std::uint8_t, transport::kRecordSize>(session.record)}};
  if (!send_client_packet(session, upload, events)) return;
  events.push_back(SyncEvent::Uploaded{});
  enter(session, SyncState::AwaitUpload);
}

void handle_start_game(SyncSession& session, Events& events) {
  events.push_back(SyncEvent::LoadingPlanet{});
  if (!session.credentials) {
    common::log::warn(kLog, "game start without credentials");
    events.push_back(SyncEvent::LoginFailed{255});
    disconnect_session(session);
    return;
  }
  auto started = game::start_game(session.settings.exe_dir, session.credentials->user_name,
                                  session.credentials->password);
  if (!started) {
    const std::string text = started.error().text();
    common::log::warn(kLog, "failed to launch game: {}", text);
    events.push_back(SyncEvent::Message{"Failed to start game: " + text});
    disconnect_session(session);
    return;
  }
  session.game.reset();  // a guard still held kills and reaps its client first
  session.game = std::move(*started);
  common::log::info(kLog, "game started (process {})", session.game->pid());
  events.push_back(SyncEvent::ServerProgress{100});
  events.push_back(SyncEvent::GameStarted{});
  enter(session, SyncState::GameRunning);
}

void handle_request_download(SyncSession& session, Events& events) {
  events.push_back(SyncEvent::Downloading{});
  events.push_back(SyncEvent::HandheldProgress{0});
  events.push_back(SyncEvent::ServerProgress{0});
  if (send_client_packet(session, {ClientPacket::Download{}}, events)) enter(session, SyncState::AwaitDownload);
}

using Handler = void (*)(SyncSession&, Events&);
using StateRow = common::StateRow<SyncState, Handler>;

// One row per state. The slow handlers end the step; acquisition through the helper and the
// server connect start in a step of their own, so the window hears of them first.
constexpr std::array<StateRow, kSyncStateCount> kStates = {{
    // state                        name                handler                   reply  ends   follows
    {SyncState::Idle,             "Idle",             nullptr,                  false, false, true},
    {SyncState::AcquireHandheld,  "AcquireHandheld",  handle_acquire_handheld,  false, false, true},
    {SyncState::OpenHelper,       "OpenHelper",       handle_open_helper,       false, true,  false},
    {SyncState::HandheldAcquired, "HandheldAcquired", handle_handheld_acquired, false, false, true},
    {SyncState::AwaitContinue,    "AwaitContinue",    nullptr,                  false, false, true},
    {SyncState::ReadHandheld,     "ReadHandheld",     handle_read_handheld,     false, true,  true},
    {SyncState::HandheldRead,     "HandheldRead",     handle_handheld_read,     false, false, true},
    {SyncState::ConnectServer,    "ConnectServer",    handle_connect_server,    false, true,  false},
    {SyncState::SendHello,        "SendHello",        handle_send_hello,        false, false, true},
    {SyncState::AwaitHello,       "AwaitHello",       nullptr,                  true,  false, true},
    {SyncState::AwaitCredentials, "AwaitCredentials", nullptr,                  false, false, true},
    {SyncState::SendLogin,        "SendLogin",        handle_send_login,        false, false, true},
    {SyncState::AwaitLogin,       "AwaitLogin",       nullptr,                  true,  false, true},
    {SyncState::UploadCharacter,  "UploadCharacter",  handle_upload_character,  false, false, true},
    {SyncState::AwaitUpload,      "AwaitUpload",      nullptr,                  true,  false, true},
    {SyncState::StartGame,        "StartGame",        handle_start_game,        false, false, true},
    {SyncState::GameRunning,      "GameRunning",      nullptr,                  false, false, true},
    {SyncState::RequestDownload,  "RequestDownload",  handle_request_download,  false, false, true},
    {SyncState::AwaitDownload,    "AwaitDownload",    nullptr,                  true,  false, true},
    {SyncState::SaveToHandheld,   "SaveToHandheld",   handle_save_to_handheld,  false, true,  true},
    {SyncState::Done,             "Done",             nullptr,                  false, false, true},
}};
static_assert(common::rows_match_states(kStates, kSyncStateCount), "one row per SyncState, in order");

void act_on_packet(SyncSession& session, const ServerPacket& packet, Events& events) {
  if (session.state == SyncState::AwaitHello && std::holds_alternative<ServerPacket::HelloReply>(packet.kind)) {
    events.push_back(SyncEvent::ServerProgress{30});
    events.push_back(SyncEvent::CredentialsRequired{});
    enter(session, SyncState::AwaitCredentials);
  } else if (const auto* login = std::get_if<ServerPacket::LoginReply>(&packet.kind);
             login && session.state == SyncState::AwaitLogin) {
    if (login->result == 0) {
      events.push_back(SyncEvent::ServerProgress{60});
      enter(session, SyncState::UploadCharacter);
      return;
    }
    const std::uint8_t code = login->result == -3 ? 253 : login->result == -2 ? 254 : 255;
    common::log::warn(kLog, "login refused by the server: {} (result {})",
                      code == 253   ? "the account is already logged on"
                      : code == 254 ? "wrong user name or password"
                                    : "server error",
                      login->result);
    events.push_back(SyncEvent::LoginFailed{code});
    disconnect_session(session);
  } else if (const auto* upload = std::get_if<ServerPacket::UploadReply>(&packet.kind);
             upload && session.state == SyncState::AwaitUpload) {
    if (upload->result == 0) {
      events.push_back(SyncEvent::ServerProgress{90});
      enter(session, SyncState::StartGame);
      return;
    }
    common::log::warn(kLog, "upload refused by the server (result {})", upload->result);
    events.push_back(SyncEvent::UploadFailed{});
    disconnect_session(session);
  } else if (const auto* download = std::get_if<ServerPacket::DownloadReply>(&packet.kind);
             download && session.state == SyncState::AwaitDownload) {
    common::log::debug(kLog, "character downloaded from the server");
    std::copy(download->record.begin(), download->record.end(), session.record.begin());
    session.save_step = SaveStep{SaveStep::Kind::Prepare, {}, 0};
    enter(session, SyncState::SaveToHandheld);
  }
  // Replies in other states, notices and unknown packets are ignored.
}

}  // namespace

std::string_view state_name(SyncState state) {
  const auto index = static_cast<std::size_t>(state);
  return index < kStates.size() ? kStates[index].name : "Unknown";
}

SyncSession::SyncSession(SyncSettings settings_in, std::shared_ptr<Clock> clock_in, HandheldAccess access_in,
                         pocklet_device::SocketInterrupt interrupt)
    : settings(std::move(settings_in)),
      clock(std::move(clock_in)),
      door(kLog, std::move(access_in), std::move(interrupt)) {
  state_entered = clock->now();
}

void enter(SyncSession& session, SyncState state) {
  if (state != session.state) {
    common::log::debug(kLog, "state {} -> {}", state_name(session.state), state_name(state));
  }
  session.state = state;
  session.state_entered = session.clock->now();
}

bool send_packet(SyncSession& session, std::span<const std::uint8_t> frame, Events& events) {
  // The user learns of a failure as Disconnected; its text goes to the log only.
  auto sent = session.connection ? session.connection->send(frame, session.send_timeout)
                                 : std::expected<void, std::string>(std::unexpect, "not connected");
  if (!sent) {
    common::log::warn(kLog, "sending to the sync server failed: {}", sent.error());
    events.push_back(SyncEvent::Disconnected{});
    disconnect_session(session);
    return false;
  }
  return true;
}

void disconnect_session(SyncSession& session) {
  if (session.state != SyncState::Idle) common::log::debug(kLog, "run ended in {}", state_name(session.state));
  if (session.state == SyncState::SaveToHandheld && session.save_step.kind != SaveStep::Kind::None) {
    keep_unsaved_download(session);
  }
  session.game.reset();        // kills and reaps a running client
  session.connection.reset();  // shuts the socket down both ways and closes it
  // A helper connection is kept for the next run, which then needs no new helper start or
  // administrator prompt; an in-process backend closes its handles.
  if (session.cache) {
    session.door.keep(std::move(session.cache->backend()));
    session.cache.reset();
  } else if (session.backend) {
    session.door.keep(std::move(*session.backend));
    session.backend.reset();
  }
  session.credentials.reset();
  session.record.fill(0);
  session.uploaded.fill(0);
  session.writing_kept_download = false;
  session.download_kept = false;
  session.handheld_unit.clear();
  session.save_step = SaveStep{};
  enter(session, SyncState::Idle);
}

bool apply_command(SyncSession& session, SyncCommand command, Events& events) {
  return std::visit(
      [&](auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, SyncCommand::Start>) {
          if (session.state == SyncState::Idle) {
            common::log::debug(kLog, "run started");
            enter(session, SyncState::AcquireHandheld);
          } else {
            common::log::debug(kLog, "start refused: a run is in progress ({})", state_name(session.state));
            events.push_back(SyncEvent::AlreadyInProgress{});
          }
        } else if constexpr (std::is_same_v<C, SyncCommand::Continue>) {
          if (session.state == SyncState::AwaitContinue) enter(session, SyncState::ReadHandheld);
        } else if constexpr (std::is_same_v<C, SyncCommand::Credentials>) {
          if (session.state == SyncState::AwaitCredentials) {
            common::log::debug(kLog, "credentials entered");  // never their values
            session.credentials = Credentials{std::move(c.user_name), std::move(c.password)};
            enter(session, SyncState::SendLogin);
          }
        } else if constexpr (std::is_same_v<C, SyncCommand::Logoff>) {
          if (session.state == SyncState::GameRunning) enter(session, SyncState::RequestDownload);
        } else if constexpr (std::is_same_v<C, SyncCommand::Cancel>) {
          if (session.state != SyncState::Idle) common::log::debug(kLog, "run cancelled");
          disconnect_session(session);
        } else {
          // Quit. A game still running is ended with the run, and its result is not saved.
          if (session.state == SyncState::GameRunning && session.game) {
            common::log::warn(kLog, "quit while the game runs: the game is ended and its result is not saved");
          } else if (session.state == SyncState::SaveToHandheld || session.state == SyncState::AwaitDownload) {
            common::log::warn(kLog, "quit before the character was written back to the handheld");
          }
          common::log::debug(kLog, "quit");
          disconnect_session(session);
          return false;
        }
        return true;
      },
      command.kind);
}

void watch_game_client(SyncSession& session) {
  if (session.state != SyncState::GameRunning || !session.game) return;
  if (game::watch_game(session.game) == game::GameWatch::Exited) enter(session, SyncState::RequestDownload);
}

Events sync_session_step(SyncSession& session) {
  Events events;
  if (common::row_of(kStates, session.state).waits_for_reply &&
      session.clock->now() - session.state_entered > kReplyTimeout) {
    common::log::warn(kLog, "no reply from the sync server in {} within {} s", state_name(session.state),
                      kReplyTimeout.count());
    events.push_back(SyncEvent::Timeout{});
    disconnect_session(session);
  }
  if (session.connection) {
    auto packets = session.connection->receive();
    if (!packets) {
      common::log::warn(kLog, "sync server connection lost in {}: {}", state_name(session.state), packets.error());
      events.push_back(SyncEvent::Disconnected{});
      disconnect_session(session);
      return events;
    }
    for (const auto& packet : *packets) act_on_packet(session, packet, events);
  }
  common::run_state_step(
      kStates, [&] { return session.state; }, [&](Handler handler) { handler(session, events); },
      kMaxHandlersPerStep);
  return events;
}

void sync_worker_main(CommandReceiver commands, EventSender events, SyncSettings settings,
                      pocklet_device::SocketInterrupt interrupt) {
  SyncSession session(std::move(settings), steady_clock(), HandheldAccess::system("sync"), std::move(interrupt));
  sync_worker_main(std::move(commands), std::move(events), std::move(session));
}

void sync_worker_main(CommandReceiver commands, EventSender events, SyncSession session) {
  for (;;) {
    Events queued;
    for (;;) {
      auto command = commands.try_recv();
      if (!command) break;  // empty, or every sender gone: the worker carries on either way
      if (!apply_command(session, std::move(*command), queued)) return;  // Quit: queued events are dropped
    }
    // A window that has gone makes sends fail; the events are dropped and the loop goes on.
    for (auto& event : queued) (void)events.send(std::move(event));
    watch_game_client(session);
    for (auto& event : sync_session_step(session)) (void)events.send(std::move(event));
    session.clock->sleep_for(kLoopPause);
  }
}

}  // namespace pocklet_sync::session
