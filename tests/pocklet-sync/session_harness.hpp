#pragma once
// Drives a SyncSession step by step the way the worker loop does, with a clock the test
// moves by hand, and answers the session's questions (Continue, Credentials) like a user.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake-sync-server/fake_sync_server.hpp"
#include "pocklet-flash/character.hpp"
#include "pocklet-sync/clock.hpp"
#include "pocklet-sync/session.hpp"

namespace sync_test {

using namespace std::chrono_literals;
using pocklet_sync::SyncCommand;
using pocklet_sync::SyncEvent;
using pocklet_sync::session::SyncState;

class ManualClock final : public pocklet_sync::Clock {
 public:
  time_point now() const override { return now_; }
  void sleep_for(std::chrono::nanoseconds duration) override { now_ += duration; }
  void advance(std::chrono::nanoseconds duration) { now_ += duration; }

 private:
  time_point now_ = time_point(std::chrono::hours(1000));
};

inline std::vector<std::string> names(const std::vector<SyncEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(pocklet_sync::describe(event));
  return out;
}

// The run of the walk-through on the in-process route, for the fixture character (four
// dirty pages on the way back).
inline std::vector<std::string> walkthrough_trace() {
  return {
    "HandheldProgress(0)", "ServerProgress(0)", "HandheldConnected", "ConfirmAttached",
    "ReadingHandheld", "HandheldProgress(0)", "HandheldProgress(100)", "HandheldReadDone", "CharacterInfo(3, 1, 9)",
    "Connecting", "ServerProgress(0)", "ServerProgress(50)",
    "ServerProgress(30)", "CredentialsRequired",
    "ServerProgress(60)", "Uploading", "Uploaded",
    "ServerProgress(90)", "LoadingPlanet", "ServerProgress(100)", "GameStarted",
    "Downloading", "HandheldProgress(0)", "ServerProgress(0)",
    "SavingHandheld", "HandheldProgress(0)", "HandheldProgress(25)", "HandheldProgress(50)", "HandheldProgress(75)",
    "HandheldProgress(100)", "HandheldProgress(100)", "SaveComplete"};
}

// The whole conversation of a successful run, byte for byte, with a notice and a misplaced
// login reply before the hello reply (both must be ignored).
inline fake_sync_server::Script full_script(const pocklet_flash::CharacterRecord& uploaded,
                                            const pocklet_flash::CharacterRecord& downloaded) {
  using namespace fake_sync_server;
  Bytes early = server_notice();
  const Bytes misplaced = login_reply(-3);
  early.insert(early.end(), misplaced.begin(), misplaced.end());
  Script script;
  script.expect(client_hello(), "HELLO").send(early).send(hello_reply(), {3, 2}, 2ms);
  script.expect(client_login("alice", "s3cret"), "LOGIN").send(login_reply(0));
  script.expect(client_upload(uploaded), "UPLOAD").send(server_notice()).send(upload_reply(0));
  script.expect(client_download(), "DOWNLOAD").send(download_reply(downloaded), {4000}, 5ms);
  return script;
}

struct Harness {
  Harness(pocklet_sync::SyncSettings settings, pocklet_sync::session::HandheldAccess access)
      : clock(std::make_shared<ManualClock>()), session(std::move(settings), clock, std::move(access)) {}

  // Answers ConfirmAttached with Continue and CredentialsRequired with these credentials.
  std::string user_name = "alice";
  std::string password = "s3cret";
  bool auto_answer = true;

  std::shared_ptr<ManualClock> clock;
  pocklet_sync::session::SyncSession session;
  std::vector<SyncEvent> events;

  void command(SyncCommand command) { pocklet_sync::session::apply_command(session, std::move(command), events); }

  // One worker iteration after the commands: watch, step, then the user's answers.
  void iterate() {
    pocklet_sync::session::watch_game_client(session);
    auto produced = pocklet_sync::session::sync_session_step(session);
    for (auto& event : produced) {
      events.push_back(event);
      if (!auto_answer) continue;
      if (std::holds_alternative<SyncEvent::ConfirmAttached>(event.kind)) pending.push_back(SyncCommand::Continue{});
      if (std::holds_alternative<SyncEvent::CredentialsRequired>(event.kind)) {
        pending.push_back(SyncCommand::Credentials{user_name, password});
      }
    }
    for (auto& next : pending) command(std::move(next));
    pending.clear();
  }

  // Iterates until `done` holds (checked before every iteration), pausing 1 ms of real time
  // between iterations for the peers' threads; gives up after 30 s of real time.
  bool run_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      iterate();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  bool run_until_state(SyncState state) {
    return run_until([&] { return session.state == state; });
  }
  bool run_until_event(const std::string& name) {
    return run_until([&] {
      for (const auto& event : events) {
        if (pocklet_sync::describe(event) == name) return true;
      }
      return false;
    });
  }
  // Iterates until the run has ended (a failure or SaveComplete).
  bool run_to_end() {
    return run_until([&] { return !events.empty() && events.back().ends_run(); });
  }

 private:
  std::vector<SyncCommand> pending;
};

}  // namespace sync_test
