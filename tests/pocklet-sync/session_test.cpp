// The sync session against the scripted fake sync server over loopback TCP, the fake 3D
// client as a real child process, and the handheld as the in-memory mock, as a stand-in
// helper on a socket pair, or behind the real library and a fake emulator endpoint.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "character_fixture.hpp"
#include "fake-helper-peer/fake_helper_peer.hpp"
#include "fake-sync-server/fake_game_client.hpp"
#include "fake-sync-server/fake_sync_server.hpp"
#include "loopback/silent_listener.hpp"
#include "pocklet-sync/kept_download.hpp"
#include "pocklet-sync/session.hpp"
#include "scratch/scratch.hpp"
#include "session_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sync_test;
using pocklet_test::SilentListener;
using namespace fake_sync_server;
using pocklet_device::DeviceError;
using pocklet_test::FakeHelperPeer;
using pocklet_sync::HelperPreference;
using pocklet_sync::SyncSettings;
using pocklet_sync::session::HandheldAccess;
using Strings = std::vector<std::string>;
namespace kept_download = pocklet_sync::kept_download;
// What the handheld stand-ins are named by (DeviceBackend::unit).
constexpr std::string_view kPeerUnit = "fake helper handheld";
constexpr std::string_view kMockUnit = "mock";

// Turns the in-process trace into the one for the helper route. Index 2 lies after
// HandheldProgress(0) and ServerProgress(0) and before HandheldConnected, where the permission
// wait belongs. The trace is taken by value, so the caller's list stays as it was, and it must
// hold at least two entries.
Strings helper_trace(Strings trace) {
  trace.insert(trace.begin() + 2, "WaitingForPermission");
  return trace;
}

// Access for the in-process route: the first function opens the mock directly and the second
// refuses to start a helper, so a run that wrongly took the helper route would show
// HelperFailedToStart. The version numbers are captured by value because the function is called
// long after this one has returned. The default 1.9 is a version the session accepts.
HandheldAccess mock_access(std::uint8_t major = 1, std::uint8_t minor = 9) {
  return {[=] { return std::expected<pocklet_device::DeviceBackend, DeviceError>(character_backend(major, minor)); },
          [] { return std::expected<pocklet_device::HelperConnection, DeviceError>(
                   std::unexpected(DeviceError{DeviceError::Kind::HelperFailedToStart})); }};
}

HandheldAccess peer_access(FakeHelperPeer& peer) {
  return {[] { return std::expected<pocklet_device::DeviceBackend, DeviceError>(
                   std::unexpected(DeviceError{DeviceError::Kind::NotFound})); },
          [&peer] { return std::expected<pocklet_device::HelperConnection, DeviceError>(peer.connect()); }};
}

// Tests whose run ends before Connecting pass port 1, as nothing is ever sent there.
SyncSettings settings_for(std::uint16_t port, const fs::path& exe_dir, HelperPreference preference) {
  SyncSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.exe_dir = exe_dir;
  settings.helper_preference = preference;
  return settings;
}

// True only once the process has been reaped: a zombie still answers signal 0. A process that
// exists but may not be signalled gives EPERM and counts as still there.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("POCKLET_DEVICE_HELPER");
    // Kept downloads go below this test's own scratch folder, so what one test leaves behind
    // cannot change the runs of another or touch the user's real state.
    env.set("POCKLET_TESSARINE_HOME", (exe_dir.path() / "home").string());  // the state folder
  }
  // The download a run kept for the next one on the handheld `unit` (by default the helper
  // stand-in's), nullopt when there is none.
  std::optional<kept_download::KeptDownload> kept(std::string_view unit = kPeerUnit) const {
    // A missing file is a successful load that holds nullopt, while a file that cannot be used is
    // an error. The error is recorded as a test failure and then also returned as nullopt. The
    // message after EXPECT_TRUE is evaluated only on failure, so error() is not called on a loaded
    // value.
    auto loaded = kept_download::load(kept_download::file_path(unit));
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : std::nullopt;
  }
  // One folder serves two purposes: the session looks for the 3D client "browser" in it, and the
  // state folder "home" lies inside it.
  pocklet_test::ScratchDir exe_dir{"sync-session"};
  pocklet_test::ScopedEnv env;
};

TEST_F(SessionTest, WholeRunInProcessFollowsTheWalkThrough) {
  // A client that exits at once lets the run pass from GameStarted to Downloading without any
  // further action by the test.
  write_fake_game_client(exe_dir.path() / "browser", GameBehaviour::ExitAtOnce);
  const auto uploaded = uploaded_record();
  FakeSyncServer server(full_script(uploaded, downloaded_record(uploaded)));
  Harness run(settings_for(server.port(), exe_dir.path(), HelperPreference::InProcess), mock_access());

  ::testing::internal::CaptureStderr();
  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_to_end());
  const std::string log_output = ::testing::internal::GetCapturedStderr();

  // The full list is compared, so an extra, missing or reordered event fails the test, not just a
  // wrong ending.
  EXPECT_EQ(names(run.events), walkthrough_trace());
  EXPECT_TRUE(server.wait_client_closed(5s));
  EXPECT_EQ(server.failures(), Strings{});
  EXPECT_EQ(run.session.state, SyncState::Idle);
  // The end of a run must leave nothing for the next one to inherit: the login is forgotten and
  // the connection is closed, although the session object lives on.
  EXPECT_FALSE(run.session.credentials.has_value());
  EXPECT_FALSE(run.session.connection.has_value());
  EXPECT_EQ(run.session.unit, kCharacter);

  // The 3D client's fixed command line, password included, in the executable folder.
  const auto launch = read_game_launch(exe_dir.path());
  ASSERT_TRUE(launch.has_value());
  EXPECT_EQ(launch->working_dir, exe_dir.path());
  EXPECT_EQ(launch->args, (Strings{"--username=alice", "--password=s3cret", "--domain=world.pocklet.example",
                                   "--port=6672", "--hide-login-menu", "--no-arena"}));
  // The password has to appear on the client's command line, but it must not reach the log, which
  // users pass on in reports.
  EXPECT_EQ(log_output.find("s3cret"), std::string::npos) << log_output;
}

TEST_F(SessionTest, WholeRunThroughTheHelperWritesTheHandheldAndParksTheHelper) {
  write_fake_game_client(exe_dir.path() / "browser", GameBehaviour::ExitAtOnce);
  const auto uploaded = uploaded_record();
  const auto downloaded = downloaded_record(uploaded);
  FakeHelperPeer peer(character_pages(), {});
  // The server gets one script per connection. The second run is cancelled at ConfirmAttached,
  // before it connects, so the second script only stands ready.
  FakeSyncServer server({full_script(uploaded, downloaded), full_script(uploaded, downloaded)});
  Harness run(settings_for(server.port(), exe_dir.path(), HelperPreference::Default), peer_access(peer));

  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_to_end());
  EXPECT_EQ(names(run.events), helper_trace(walkthrough_trace()));
  // These are the four dirty pages behind the steps 25, 50, 75 and 100 in the walk-through trace.
  // The order matters too: pages go out in ascending order, and a single flush closes the whole
  // series.
  EXPECT_EQ(peer.pages_written(), (std::vector<std::uint16_t>{10, 20, 30, 511}));
  EXPECT_EQ(peer.flushes(), 1);
  for (std::size_t c = 0; c < kCollectionPages.size(); ++c) EXPECT_EQ(peer.page(kCollectionPages[c])[0x201], 9);
  EXPECT_EQ(peer.page(511)[1], 6);             // the plain item's new count
  // Byte 200 of the downloaded record must arrive at byte 2400 + 200 = 2600 of page 511, so this
  // checks where the record is placed in the page as well as its value.
  EXPECT_EQ(peer.page(511)[2400 + 200], downloaded[200]);
  ASSERT_NE(run.session.door.parked(), nullptr);

  // The next run reuses the parked helper: no new helper start, Open sent again.
  run.events.clear();
  // The events were cleared first, as the wait below would otherwise be satisfied by the first
  // run's ConfirmAttached.
  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_until_event("ConfirmAttached"));
  // Two opens over one connection is what shows the reuse: a second helper start would have raised
  // the connection count to 2.
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(peer.opens(), 2);
  EXPECT_EQ(server.failures(), Strings{});
  run.command(SyncCommand::Cancel{});  // the parked connection closes with the session
}

// A reply is awaited for at most 15 s from entering the waiting state: exactly 15 s is still
// in time, anything later ends the run with Timeout and the reply is never read.
TEST_F(SessionTest, ReplyTimeOutIsFifteenSecondsInEveryWaitingState) {
  write_fake_game_client(exe_dir.path() / "browser", GameBehaviour::ExitAtOnce);
  const auto uploaded = uploaded_record();
  const auto downloaded = downloaded_record(uploaded);
  // Pairs a waiting state with the gate that holds back the reply the session waits for in that
  // state.
  struct Wait {
    SyncState state;
    const char* gate;
  };
  const Wait waits[] = {{SyncState::AwaitHello, "hello"},
                        {SyncState::AwaitLogin, "login"},
                        {SyncState::AwaitUpload, "upload"},
                        {SyncState::AwaitDownload, "download"}};
  for (const auto& wait : waits) {
    // The two delays lie on either side of the limit. At exactly 15 s the run must go on, and one
    // nanosecond later it must end, so a comparison changed from "more than" to "at least" fails
    // the first case.
    for (const auto delay : {std::chrono::nanoseconds(15s), std::chrono::nanoseconds(15s) + 1ns}) {
      SCOPED_TRACE(std::string(pocklet_sync::session::state_name(wait.state)) + " after " +
                   std::to_string(delay.count()) + " ns");
      Script script;
      // Each gate stands between the request and its reply. The server has therefore checked the
      // request before it holds back the answer, and the session is left waiting in the matching
      // state.
      script.expect(client_hello(), "HELLO").wait_gate("hello").send(hello_reply());
      script.expect(client_login("alice", "s3cret"), "LOGIN").wait_gate("login").send(login_reply(0));
      script.expect(client_upload(uploaded), "UPLOAD").wait_gate("upload").send(upload_reply(0));
      script.expect(client_download(), "DOWNLOAD").wait_gate("download").send(download_reply(downloaded));
      FakeSyncServer server(std::move(script));
      // The other three gates are opened before the run starts, so only the reply under test can
      // hold the session up.
      for (const auto* gate : {"hello", "login", "upload", "download"}) {
        if (std::string(gate) != wait.gate) server.open_gate(gate);
      }
      Harness run(settings_for(server.port(), exe_dir.path(), HelperPreference::InProcess), mock_access());
      run.command(SyncCommand::Start{});
      // Real time passes while this loop runs, but the session's clock does not follow it. The
      // wait is therefore measured from the clock value at which the state was entered, and the
      // next line moves it by exactly the chosen delay.
      ASSERT_TRUE(run.run_until_state(wait.state));
      run.clock->advance(delay);
      // The gate opens only after the clock has moved. In the other order the reply could be
      // handled while the clock still showed no delay, and the late case would pass as in time.
      server.open_gate(wait.gate);
      // Both outcomes leave the waiting state, by the reply or by the timeout. Which one it was is
      // read from the last event.
      ASSERT_TRUE(run.run_until([&] { return run.session.state != wait.state; }));
      const bool timed_out = !run.events.empty() && run.events.back() == SyncEvent(SyncEvent::Timeout{});
      EXPECT_EQ(timed_out, delay > 15s);
      if (timed_out) {
        EXPECT_EQ(run.session.state, SyncState::Idle);
        EXPECT_FALSE(run.session.connection.has_value());
      } else {
        // A reply at the very limit must leave no trace: the rest of the run gives the same events
        // as one without any delay.
        ASSERT_TRUE(run.run_to_end());
        EXPECT_EQ(names(run.events), walkthrough_trace());
      }
    }
  }
}

TEST_F(SessionTest, ServerClosingDuringTheGameKillsTheClientAndWritesNothing) {
  // This client does not exit by itself, so when it is gone at the end of the test, the session
  // must have ended it.
  write_fake_game_client(exe_dir.path() / "browser", GameBehaviour::StayRunning);
  const auto uploaded = uploaded_record();
  Script script;
  script.expect(client_hello(), "HELLO").send(hello_reply());
  script.expect(client_login("alice", "s3cret"), "LOGIN").send(login_reply(0));
  // The gate keeps the connection open until the test has seen the client alive. Closing straight
  // after the upload reply could end the run before the game had started.
  script.expect(client_upload(uploaded), "UPLOAD").send(upload_reply(0)).wait_gate("close").close();
  FakeSyncServer server(std::move(script));
  FakeHelperPeer peer(character_pages(), {});
  Harness run(settings_for(server.port(), exe_dir.path(), HelperPreference::Default), peer_access(peer));

  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_until_state(SyncState::GameRunning));
  std::optional<GameLaunch> launch;
  // The session can be in GameRunning before the client's launch record can be read, so the test
  // keeps iterating until the record is there instead of reading it once.
  ASSERT_TRUE(run.run_until([&] { return (launch = read_game_launch(exe_dir.path())).has_value(); }));
  // Shows that the pid is right and the client alive beforehand. Without this, the later check
  // that it is gone could pass for a process that had never run.
  EXPECT_FALSE(process_gone(launch->pid));

  server.open_gate("close");
  ASSERT_TRUE(run.run_to_end());
  EXPECT_EQ(describe(run.events.back()), "Disconnected");
  EXPECT_TRUE(process_gone(launch->pid)) << "the client was killed and reaped";
  EXPECT_EQ(run.session.state, SyncState::Idle);
  // The connection broke before any download, so there is nothing to save: no page may be written
  // and no write series may be finished.
  EXPECT_TRUE(peer.pages_written().empty());
  EXPECT_EQ(peer.flushes(), 0);
  EXPECT_EQ(server.failures(), Strings{});
}

TEST_F(SessionTest, LoginRefusalsEndTheRunAndForgetTheCredentials) {
  struct Case {
    std::int32_t result;
    std::uint8_t code;
  };
  // A result from -3 to -1 is reported as its low byte: -3 is 0xFFFFFFFD, which gives 0xFD = 253.
  // A positive result is reported as 255. The case 1 shows that this is not plain truncation,
  // which would give 1, and the largest positive value checks the far end of the range.
  for (const Case c : {Case{-3, 253}, Case{-2, 254}, Case{-1, 255}, Case{1, 255}, Case{0x7FFFFFFF, 255}}) {
    SCOPED_TRACE(c.result);
    FakeSyncServer server(Script::whole_session("alice", "s3cret", {}, c.result));
    Harness run(settings_for(server.port(), exe_dir.path(), HelperPreference::InProcess), mock_access());
    run.command(SyncCommand::Start{});
    ASSERT_TRUE(run.run_to_end());
    const Strings all = names(run.events);
    // Only the last three events are compared. LoginFailed follows CredentialsRequired directly,
    // so ServerProgress(60) and Uploading were not reached.
    const Strings tail(all.end() - 3, all.end());
    EXPECT_EQ(tail, (Strings{"ServerProgress(30)", "CredentialsRequired",
                             "LoginFailed(" + std::to_string(c.code) + ")"}));
    EXPECT_EQ(run.session.state, SyncState::Idle);
    // A refused login must not be tried again by the next run, which has to ask the user afresh.
    EXPECT_FALSE(run.session.credentials.has_value());
    EXPECT_TRUE(server.wait_client_closed(5s));
    EXPECT_EQ(server.failures(), Strings{});
  }
}

TEST_F(SessionTest, CommandsOutsideTheirStateAreIgnored) {
  // The script ends after the hello reply because this run never gets as far as sending a login.
  FakeSyncServer server(Script().expect(client_hello(), "HELLO").send(hello_reply()));
  Harness run(settings_for(server.port(), exe_dir.path(), HelperPreference::InProcess), mock_access());
  // With automatic answers on, the harness would send Continue and Credentials itself and the
  // session would not stay in the two states this test stops in.
  run.auto_answer = false;

  run.command(SyncCommand::Cancel{});  // idle: nothing happens, nothing is sent
  run.command(SyncCommand::Continue{});
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(run.session.state, SyncState::Idle);

  run.command(SyncCommand::Start{});
  // These two commands arrive after Start but before the first step, while the session is in
  // neither of the states they are meant for.
  run.command(SyncCommand::Credentials{"early", "pw"});  // not waiting for them: discarded
  run.command(SyncCommand::Logoff{});
  ASSERT_TRUE(run.run_until_state(SyncState::AwaitContinue));
  run.command(SyncCommand::Continue{});
  ASSERT_TRUE(run.run_until_state(SyncState::AwaitCredentials));
  // Had the early credentials been stored, the session could have logged in with them without
  // asking the user.
  EXPECT_FALSE(run.session.credentials.has_value());
  // One iteration would not show that the state is stable, so the session gets several chances to
  // move on without an answer.
  for (int i = 0; i < 20; ++i) run.iterate();
  EXPECT_EQ(run.session.state, SyncState::AwaitCredentials);  // still needs fresh credentials
  // Cancel takes effect inside the command itself. No iteration follows, yet the session is
  // already idle and the connection closed.
  run.command(SyncCommand::Cancel{});
  EXPECT_EQ(run.session.state, SyncState::Idle);
  EXPECT_FALSE(run.session.connection.has_value());
}

TEST_F(SessionTest, DeviceErrorsBecomeTheirEvents) {
  struct Case {
    DeviceError error;
    const char* event;
  };
  // Several causes may share one event: a failed transfer, here io(-7), is shown to the user as
  // NoHandheld, just like a handheld that was not found.
  const Case cases[] = {
      {{DeviceError::Kind::NotFound}, "NoHandheld"},
      {DeviceError::io(-7), "NoHandheld"},
      {{DeviceError::Kind::Multiple}, "MultipleHandhelds"},
      {{DeviceError::Kind::Blocked}, "HandheldBlocked"},
      {{DeviceError::Kind::NotAuthorized}, "AccessNotAuthorized"},
      {{DeviceError::Kind::HelperFailedToStart}, "HelperFailedToStart"},
      {{DeviceError::Kind::HelperPackagedIncorrectly}, "HelperPackagedIncorrectly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    // Both openers return the same error, so the outcome depends on the route's handling and not
    // on which opener was asked. They capture the case by reference, which holds because both
    // sessions end within the loop body.
    const auto fail_backend = [&] {
      return std::expected<pocklet_device::DeviceBackend, DeviceError>(std::unexpected(c.error));
    };
    const auto fail_helper = [&] {
      return std::expected<pocklet_device::HelperConnection, DeviceError>(std::unexpected(c.error));
    };
    Harness in_process(settings_for(1, exe_dir.path(), HelperPreference::InProcess), {fail_backend, fail_helper});
    in_process.command(SyncCommand::Start{});
    // One iteration is enough in process. The helper route below gets two, because
    // WaitingForPermission has to be reported before the outcome of the helper start.
    in_process.iterate();
    EXPECT_EQ(names(in_process.events), (Strings{"HandheldProgress(0)", "ServerProgress(0)", c.event}));
    EXPECT_EQ(in_process.session.state, SyncState::Idle);

    Harness helper(settings_for(1, exe_dir.path(), HelperPreference::DeviceHelper), {fail_backend, fail_helper});
    helper.command(SyncCommand::Start{});
    helper.iterate();
    helper.iterate();
    EXPECT_EQ(names(helper.events),
              (Strings{"HandheldProgress(0)", "ServerProgress(0)", "WaitingForPermission", c.event}));
    EXPECT_EQ(helper.session.state, SyncState::Idle);
  }
}

// A helper that cannot be armed because no administrator prompt can be shown: the event takes
// the cause and the commands to the window, which then says what the log says.
TEST_F(SessionTest, AHelperThatCannotBeArmedHereTellsTheWindowWhyAndWhatToRun) {
  const DeviceError error{DeviceError::Kind::HelperFailedToStart, 0,
                          pocklet_device::HelperArming{"no polkit authentication agent runs in this session",
                                                       "chown root:root '/opt/h' && chmod 4755 '/opt/h'"}};
  // Direct opening would succeed here. A run that slipped onto that route would therefore not end
  // with HelperFailedToStart, and the test would notice.
  Harness run(settings_for(1, exe_dir.path(), HelperPreference::DeviceHelper),
              {[] { return std::expected<pocklet_device::DeviceBackend, DeviceError>(character_backend()); },
               [&] { return std::expected<pocklet_device::HelperConnection, DeviceError>(std::unexpected(error)); }});
  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_to_end());
  // The event is opened up instead of compared by its described name, because the point is the two
  // texts it carries to the window.
  const auto* failed = std::get_if<SyncEvent::HelperFailedToStart>(&run.events.back().kind);
  ASSERT_NE(failed, nullptr) << pocklet_sync::describe(run.events.back());
  EXPECT_EQ(failed->cause, "no polkit authentication agent runs in this session");
  EXPECT_EQ(failed->by_hand, "chown root:root '/opt/h' && chmod 4755 '/opt/h'");
}

TEST_F(SessionTest, ARefusedOpenParksTheHelperForTheNextRun) {
  // The helper itself starts and answers; only its reply to Open is a refusal. That is the
  // difference from the failed starts above, where there is no helper to keep.
  FakeHelperPeer peer(character_pages(), {.open_status = pocklet_device::OpenStatus::NoHandheld});
  Harness run(settings_for(1, exe_dir.path(), HelperPreference::DeviceHelper), peer_access(peer));
  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_to_end());
  EXPECT_EQ(names(run.events), (Strings{"HandheldProgress(0)", "ServerProgress(0)", "WaitingForPermission",
                                        "NoHandheld"}));
  // Keeping the helper after a refusal spares the user a second permission prompt when they plug
  // in the handheld and try again.
  EXPECT_NE(run.session.door.parked(), nullptr);

  // Stands for the handheld being attached between the two runs. The parked helper must be asked
  // again, as its earlier refusal says nothing about the present.
  peer.set_open_status(pocklet_device::OpenStatus::Ok);
  run.events.clear();
  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_until_event("ConfirmAttached"));
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(peer.opens(), 2);
  run.command(SyncCommand::Cancel{});
}

TEST_F(SessionTest, FirmwareOutsideTheSupportedRangeIsReported) {
  struct Case {
    std::uint8_t major, minor;
    const char* event;
  };
  // The cases show that the major number decides first. 0.255 is too old although its minor number
  // is far above 9, 2.0 is too new although its minor number is 0, and 1.8 lies just below the
  // accepted 1.9.
  for (const Case c : {Case{1, 8, "FirmwareTooOld(1, 8)"}, Case{0, 255, "FirmwareTooOld(0, 255)"},
                       Case{2, 0, "FirmwareTooNew(2, 0)"}}) {
    SCOPED_TRACE(c.event);
    Harness run(settings_for(1, exe_dir.path(), HelperPreference::InProcess), mock_access(c.major, c.minor));
    run.command(SyncCommand::Start{});
    ASSERT_TRUE(run.run_to_end());
    // The version is judged only once reading has begun, after the user has confirmed. The run
    // then ends without HandheldReadDone, so no character data is used from an unsupported
    // handheld.
    EXPECT_EQ(names(run.events), (Strings{"HandheldProgress(0)", "ServerProgress(0)", "HandheldConnected",
                                          "ConfirmAttached", "ReadingHandheld", "HandheldProgress(0)", c.event}));
  }
}

// Runs a session through the helper stand-in up to the end and returns the events that
// followed SavingHandheld.
Strings save_events(Harness& run) {
  // A run that never reached SavingHandheld gives an empty list, which matches none of the
  // expected lists and so fails the comparison.
  const Strings all = names(run.events);
  const auto at = std::find(all.begin(), all.end(), "SavingHandheld");
  return at == all.end() ? Strings{} : Strings(at, all.end());
}

TEST_F(SessionTest, AFailedWriteBackIsReportedAndKeepsTheDownload) {
  write_fake_game_client(exe_dir.path() / "browser", GameBehaviour::ExitAtOnce);
  const auto uploaded = uploaded_record();
  const auto downloaded = downloaded_record(uploaded);
  {
    SCOPED_TRACE("second page write fails");
    // The first of four pages succeeds and gives 25 percent, and the second fails. The series is
    // then abandoned: no later page is tried and no flush is sent.
    FakeHelperPeer peer(character_pages(), {.fail_write_number = 2});
    FakeSyncServer server(full_script(uploaded, downloaded));
    Harness run(settings_for(server.port(), exe_dir.path(), HelperPreference::Default), peer_access(peer));
    run.command(SyncCommand::Start{});
    ASSERT_TRUE(run.run_to_end());
    EXPECT_EQ(save_events(run), (Strings{"SavingHandheld", "HandheldProgress(0)", "HandheldProgress(25)",
                                         "SaveFailed"}));
    EXPECT_EQ(peer.pages_written(), std::vector<std::uint16_t>{10});  // the page before the failure stays written
    EXPECT_EQ(peer.flushes(), 0);
    // The kept download holds the unit and both records, the uploaded one as well as the
    // downloaded one, and all three are compared here.
    EXPECT_EQ(kept(), (kept_download::KeptDownload{std::string(kPeerUnit), uploaded, downloaded}));
    EXPECT_EQ(run.session.state, SyncState::Idle);
    // The blocks share one state folder. A download left here would be picked up by the run in the
    // next block, which would then save twice and give different events.
    ASSERT_TRUE(kept_download::forget(kept_download::file_path(kPeerUnit)));
  }
  {
    SCOPED_TRACE("finishing the write series fails");
    // Here all four pages arrive and the progress reaches 100, but the closing flush fails.
    // Written pages alone do not count as saved: the second HandheldProgress(100) and SaveComplete
    // are missing, and the download is kept.
    FakeHelperPeer peer(character_pages(), {.fail_flush = true});
    FakeSyncServer server(full_script(uploaded, downloaded));
    Harness run(settings_for(server.port(), exe_dir.path(), HelperPreference::Default), peer_access(peer));
    run.command(SyncCommand::Start{});
    ASSERT_TRUE(run.run_to_end());
    EXPECT_EQ(save_events(run), (Strings{"SavingHandheld", "HandheldProgress(0)", "HandheldProgress(25)",
                                         "HandheldProgress(50)", "HandheldProgress(75)", "HandheldProgress(100)",
                                         "SaveFailed"}));
    EXPECT_EQ(peer.flushes(), 1);
    EXPECT_EQ(kept(), (kept_download::KeptDownload{std::string(kPeerUnit), uploaded, downloaded}));
    ASSERT_TRUE(kept_download::forget(kept_download::file_path(kPeerUnit)));
  }
  {
    SCOPED_TRACE("quit during the write-back");
    FakeHelperPeer peer(character_pages(), {});
    FakeSyncServer server(full_script(uploaded, downloaded));
    Harness run(settings_for(server.port(), exe_dir.path(), HelperPreference::Default), peer_access(peer));
    run.command(SyncCommand::Start{});
    // save_step.next is 1 once the first page has been written and the second is due. This stops
    // the run between two pages, which no event marks precisely enough.
    ASSERT_TRUE(run.run_until([&] { return run.session.save_step.next == 1; }));
    // No iteration follows Quit, so the download must already be on disk by the time the command
    // returns.
    run.command(SyncCommand::Quit{});
    EXPECT_EQ(peer.pages_written(), std::vector<std::uint16_t>{10});
    EXPECT_EQ(kept(), (kept_download::KeptDownload{std::string(kPeerUnit), uploaded, downloaded}));
  }
}

// A download the character refuses (a count the flash cannot hold) can never be written, and
// a kept file that is not a kept download cannot be used: neither stops a later Play. A kept
// one is set aside once, with its bytes, and the window told.
TEST_F(SessionTest, KeptDownloadsThatCannotBeWrittenNeverStopAPlay) {
  write_fake_game_client(exe_dir.path() / "browser", GameBehaviour::ExitAtOnce);
  const auto uploaded = uploaded_record();
  const auto downloaded = downloaded_record(uploaded);
  auto refused = downloaded;
  // The count is stored low byte first: 0x2C + 0x01 * 256 = 44 + 256 = 300.
  refused[1704 + 8 + 4] = 0x2C, refused[1704 + 8 + 5] = 0x01;  // a collection count of 300
  const auto file = kept_download::file_path(kMockUnit);
  // Plays one whole run with a new server and a new session, so only the files in the state folder
  // carry over between calls. It checks with EXPECT because an ASSERT cannot leave a function that
  // returns a value. The empty failure list also shows that the upload was the handheld's own
  // record and not one taken from a kept file.
  const auto run_with = [&](const pocklet_flash::CharacterRecord& download) {
    FakeSyncServer server(full_script(uploaded, download));
    Harness run(settings_for(server.port(), exe_dir.path(), HelperPreference::InProcess), mock_access());
    run.command(SyncCommand::Start{});
    EXPECT_TRUE(run.run_to_end());
    EXPECT_EQ(server.failures(), Strings{});
    return names(run.events);
  };
  const fs::path aside = file.parent_path() / (file.stem().string() + ".refused.bin");
  {
    SCOPED_TRACE("a refused download is not kept");
    // The run itself still reports the failure. Keeping the record would only make each later run
    // fail on it again.
    EXPECT_EQ(run_with(refused).back(), "SaveFailed");
    EXPECT_EQ(kept(kMockUnit), std::nullopt);
  }
  {
    SCOPED_TRACE("a refused kept download is set aside; the run uploads what the handheld holds");
    // The file is planted by hand, since the block above shows that a run would not keep such a
    // record itself.
    ASSERT_TRUE(kept_download::save(file, {std::string(kMockUnit), uploaded, refused}));
    // Read before the run, which moves the file away, so that the bytes can be compared with those
    // in the new place.
    const std::string bytes = pocklet_test::read_text(file);
    const Strings events = run_with(downloaded);
    // The first save is the attempt with the kept record, which is refused. The second is this
    // run's own download, which goes through.
    EXPECT_EQ(std::count(events.begin(), events.end(), "SavingHandheld"), 2);
    EXPECT_EQ(std::count(events.begin(), events.end(),
                         "KeptDownloadSetAside(the handheld refuses the character; " + aside.string() + ")"),
              1)
        << testing::PrintToString(events);
    EXPECT_EQ(events.back(), "SaveComplete");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(pocklet_test::read_text(aside), bytes);
  }
  {
    SCOPED_TRACE("a file that is not a kept download is set aside beside the first, and not used");
    std::ofstream(file) << "not a record";
    // A file with foreign content is an error, not an absent download. That difference lets the
    // session tell the user about it instead of passing over it.
    EXPECT_EQ(kept_download::load(file), std::unexpected(std::string("not a kept download")));
    const Strings events = run_with(downloaded);
    // Nothing could be loaded from the file, so there is no attempt to write it, and the one save
    // belongs to this run's download.
    EXPECT_EQ(std::count(events.begin(), events.end(), "SavingHandheld"), 1);
    // The name without a number is still taken by the file from the block above. The new one gets
    // "-2", so an earlier set-aside download is not overwritten.
    const fs::path second = file.parent_path() / (file.stem().string() + ".refused-2.bin");
    EXPECT_EQ(std::count(events.begin(), events.end(),
                         "KeptDownloadSetAside(its file cannot be used (not a kept download); " + second.string() +
                             ")"),
              1)
        << testing::PrintToString(events);
    EXPECT_EQ(events.back(), "SaveComplete");
    EXPECT_EQ(pocklet_test::read_text(second), "not a record");
    EXPECT_FALSE(fs::exists(file));
  }
}

// A download an earlier version kept ("unsaved-download.bin", naming no handheld) is never
// written to whichever handheld plays next: it is moved aside once and the window told.
TEST_F(SessionTest, ADownloadKeptByAnEarlierVersionIsSetAsideOnceAndNotWritten) {
  write_fake_game_client(exe_dir.path() / "browser", GameBehaviour::ExitAtOnce);
  const auto uploaded = uploaded_record();
  const auto downloaded = downloaded_record(uploaded);
  const fs::path unnamed = kept_download::unnamed_file_path();
  fs::create_directories(unnamed.parent_path());
  // The earlier layout is an eight-character tag followed by the uploaded and then the downloaded
  // record as raw bytes, with no unit anywhere in it.
  std::string earlier = "PKLKEPT1";
  earlier.append(reinterpret_cast<const char*>(uploaded.data()), uploaded.size());
  earlier.append(reinterpret_cast<const char*>(downloaded.data()), downloaded.size());
  std::ofstream(unnamed, std::ios::binary) << earlier;
  const auto play = [&] {
    FakeSyncServer server(full_script(uploaded, downloaded));
    Harness run(settings_for(server.port(), exe_dir.path(), HelperPreference::InProcess), mock_access());
    run.command(SyncCommand::Start{});
    EXPECT_TRUE(run.run_to_end());
    EXPECT_EQ(server.failures(), Strings{});
    return names(run.events);
  };
  // The new name keeps the stem of the old one and lies in the same folder, so the user finds both
  // in one place.
  const fs::path aside = unnamed.parent_path() / "unsaved-download.refused.bin";
  const Strings first = play();
  EXPECT_EQ(std::count(first.begin(), first.end(),
                       "KeptDownloadSetAside(an earlier version kept it without noting which handheld it is for; " +
                           aside.string() + ")"),
            1)
      << testing::PrintToString(first);
  EXPECT_EQ(std::count(first.begin(), first.end(), "SavingHandheld"), 1);  // only this run's own download
  EXPECT_EQ(first.back(), "SaveComplete");
  // Comparing inside EXPECT_TRUE keeps two whole binary records out of the failure output.
  EXPECT_TRUE(pocklet_test::read_text(aside) == earlier) << "the earlier file is moved aside whole";
  EXPECT_FALSE(fs::exists(fs::symlink_status(unnamed)));
  // The second run finds nothing at the old name, and it must not pick up the file set aside
  // beside it.
  const Strings second = play();
  // The prefix matches a set-aside notice whatever its reason, so the second run may not report
  // this file under some other cause either.
  EXPECT_EQ(std::count_if(second.begin(), second.end(), [](const std::string& e) { return e.starts_with("Kept"); }), 0)
      << testing::PrintToString(second);
}

// Whatever stands where a kept download belongs, other than a regular file, is refused as
// "not a regular file" without waiting on it or following it: the Play goes on, the thing is
// set aside as it is (a link's target keeps its bytes), and the window hears of it once.
TEST_F(SessionTest, AKeptDownloadThatIsNotARegularFileIsSetAsideOnce) {
  write_fake_game_client(exe_dir.path() / "browser", GameBehaviour::ExitAtOnce);
  const auto uploaded = uploaded_record();
  const auto downloaded = downloaded_record(uploaded);
  const fs::path user_file = exe_dir.path() / "letter.txt";
  std::ofstream(user_file) << "the user's own words";
  // The caller supplies the handheld, as each run needs one that still holds the original pages,
  // and the test chooses whether its writes fail.
  const auto play = [&](FakeHelperPeer& peer) {
    FakeSyncServer server(full_script(uploaded, downloaded));
    Harness run(settings_for(server.port(), exe_dir.path(), HelperPreference::Default), peer_access(peer));
    run.command(SyncCommand::Start{});
    EXPECT_TRUE(run.run_to_end());
    EXPECT_EQ(server.failures(), Strings{});
    return names(run.events);
  };
  // Where this handheld's kept download lives: a write-back that fails leaves it there.
  fs::path kept_path;
  {
    // The very first page write fails, so the run leaves its download behind and the test can
    // learn the file's real path from the folder.
    FakeHelperPeer peer(character_pages(), {.fail_write_number = 1});
    ASSERT_EQ(play(peer).back(), "SaveFailed");
    for (const auto& entry : fs::directory_iterator(exe_dir.path() / "home" / "state" / "sync")) {
      if (entry.path().filename().string().starts_with("unsaved-download")) kept_path = entry.path();
    }
    ASSERT_FALSE(kept_path.empty());
    // The path has to be free again, as each case below plants something else there.
    fs::remove(kept_path);
  }
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    // The type the thing must still have after it was moved aside.
    fs::file_type kind;
  };
  // Each case would do harm if it were simply opened: a FIFO without a writer blocks the reader,
  // /dev/zero never ends, and a link leads to something that does not belong to the session. The
  // dangling link also catches an existence check that follows links and so takes the place for
  // empty.
  const std::vector<Case> cases{
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"a link to a user's file", [&](const fs::path& at) { fs::create_symlink(user_file, at); },
       fs::file_type::symlink},
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink(exe_dir.path() / "nowhere", at); },
       fs::file_type::symlink},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, fs::file_type::directory},
      {"a link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, fs::file_type::symlink},
  };
  const std::string told = "KeptDownloadSetAside(its file cannot be used (not a regular file); ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant(kept_path);
    FakeHelperPeer peer(character_pages(), {});
    const Strings first = play(peer);
    EXPECT_EQ(first.back(), "SaveComplete");
    const auto notice =
        std::find_if(first.begin(), first.end(), [&](const std::string& e) { return e.starts_with(told); });
    ASSERT_NE(notice, first.end()) << testing::PrintToString(first);
    // Cuts the path out of the notice: the text in told comes before it and one closing bracket
    // after it. With the path "/a/b", the five characters "/a/b)" are left after told, and the 1
    // taken off leaves four.
    const fs::path moved_to = notice->substr(told.size(), notice->size() - told.size() - 1);
    // symlink_status looks at the entry itself. A check that followed links would report the type
    // of the target, and for the dangling link nothing at all.
    EXPECT_EQ(fs::symlink_status(moved_to).type(), c.kind) << moved_to;
    EXPECT_EQ(moved_to.parent_path(), kept_path.parent_path());
    EXPECT_EQ(pocklet_test::read_text(user_file), "the user's own words");
    EXPECT_FALSE(fs::exists(fs::symlink_status(kept_path)));  // the whole write-back ended: nothing is kept

    // The first handheld now holds the downloaded character and would upload that one. A new one
    // with the original pages sends what the server script expects.
    FakeHelperPeer next(character_pages(), {});
    const Strings second = play(next);
    EXPECT_EQ(second.back(), "SaveComplete");
    EXPECT_EQ(std::count_if(second.begin(), second.end(), [](const std::string& e) { return e.starts_with("Kept"); }),
              0)
        << testing::PrintToString(second);
    // Clears the place for the next case. For a link this removes only the link and not its
    // target, and it also works for the folder.
    fs::remove_all(moved_to);
  }
}

TEST_F(SessionTest, AnUnchangedCharacterFinishesWithoutWritingAPage) {
  write_fake_game_client(exe_dir.path() / "browser", GameBehaviour::ExitWithStatus1);  // an error exit still downloads
  const auto uploaded = uploaded_record();
  FakeHelperPeer peer(character_pages(), {});
  // The server returns the same record it was given, so comparing the two leaves no dirty page.
  FakeSyncServer server(full_script(uploaded, uploaded));
  Harness run(settings_for(server.port(), exe_dir.path(), HelperPreference::Default), peer_access(peer));
  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_to_end());
  // With no pages there are no steps in between, and the single HandheldProgress(100) comes from
  // finishing the series. The case also covers a total of zero pages, for which no share can be
  // calculated.
  EXPECT_EQ(save_events(run), (Strings{"SavingHandheld", "HandheldProgress(0)", "HandheldProgress(100)",
                                       "SaveComplete"}));
  EXPECT_TRUE(peer.pages_written().empty());
  // The write series is still finished once, although it was empty, and only then is the kept
  // download dropped.
  EXPECT_EQ(peer.flushes(), 1);
  EXPECT_EQ(kept(), std::nullopt);
}

TEST_F(SessionTest, AClientThatCannotBeWatchedCountsAsExited) {
  // The real client would keep running and hold the session in GameRunning. The run can therefore
  // reach its end only if the failed watch counts as an exit.
  write_fake_game_client(exe_dir.path() / "browser", GameBehaviour::StayRunning);
  const auto uploaded = uploaded_record();
  FakeSyncServer server(full_script(uploaded, downloaded_record(uploaded)));
  Harness run(settings_for(server.port(), exe_dir.path(), HelperPreference::InProcess), mock_access());
  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_until_state(SyncState::GameRunning));

  // A guard over a process this program has already reaped: the system cannot report it.
  auto other = platform::spawn({"/bin/true"});
  ASSERT_TRUE(other.has_value());
  // release takes the process out of its guard, so the waitpid below is the one that reaps it.
  // After that the pid names no child of this program.
  const pid_t pid = other->release();
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  run.session.game = platform::ChildGuard(pid);  // the real client is killed and reaped here

  ASSERT_TRUE(run.run_to_end());
  // The trace is that of a normal exit: a client that cannot be watched does not cost the user the
  // download.
  EXPECT_EQ(names(run.events), walkthrough_trace());
}

TEST_F(SessionTest, AClientThatCannotStartEndsTheRunWithItsMessage) {
  // No client is written into the folder in this test, so starting "browser" fails with the
  // system's own "No such file or directory".
  const auto uploaded = uploaded_record();
  FakeSyncServer server(full_script(uploaded, uploaded));
  Harness run(settings_for(server.port(), exe_dir.path(), HelperPreference::InProcess), mock_access());
  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_to_end());
  const Strings all = names(run.events);
  // The run ends at LoadingPlanet. ServerProgress(100) and GameStarted must not appear, as they
  // would tell the window that the game is running.
  EXPECT_EQ(Strings(all.end() - 3, all.end()),
            (Strings{"ServerProgress(90)", "LoadingPlanet",
                     "Message(Failed to start game: failed to start " + (exe_dir.path() / "browser").string() +
                         ": No such file or directory)"}));
  EXPECT_EQ(run.session.state, SyncState::Idle);
  EXPECT_TRUE(server.wait_client_closed(5s));
}

TEST_F(SessionTest, ASendThatCannotFinishIsADisconnect) {
  // A peer that accepts nothing and reads nothing: the buffers fill and the send stalls.
  const int small = 4096;
  const SilentListener listener(1, small);
  ASSERT_EQ(listener.error(), "");

  Harness run(settings_for(listener.port(), exe_dir.path(), HelperPreference::InProcess), mock_access());
  // Shortened so that the stalled send gives up quickly.
  run.session.send_timeout = 200ms;
  run.command(SyncCommand::Start{});
  // The system completes the connection although the listener never accepts it, so the hello can
  // be sent and the session waits for a reply that will not come.
  ASSERT_TRUE(run.run_until_state(SyncState::AwaitHello));
  ::setsockopt(run.session.connection->native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // At most 2000 frames of 8200 bytes are sent, about 16.4 million bytes in all. That is far more
  // than the small buffers hold, so the loop ends by a stalled send well before its limit.
  const Bytes frame(8200, 0);
  pocklet_sync::session::Events events;
  bool sent = true;
  for (int i = 0; i < 2000 && sent; ++i) sent = pocklet_sync::session::send_packet(run.session, frame, events);
  EXPECT_FALSE(sent);
  // The disconnect is reported once, into the list passed to send_packet. It also resets the
  // session itself: no step runs between the failed send and the checks below.
  EXPECT_EQ(names(events), Strings{"Disconnected"});
  EXPECT_EQ(run.session.state, SyncState::Idle);
  EXPECT_FALSE(run.session.connection.has_value());
}

TEST_F(SessionTest, AnUnreachableServerEndsTheRunWithConnectFailed) {
  std::uint16_t port = 0;
  {
    // The server lives just long enough to be given a port. Once it is gone nothing listens there,
    // so the connection is refused at once instead of running into the timeout.
    FakeSyncServer gone(Script{});
    port = gone.port();
  }
  Harness run(settings_for(port, exe_dir.path(), HelperPreference::InProcess), mock_access());
  ::testing::internal::CaptureStderr();
  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_to_end());
  const std::string log_output = ::testing::internal::GetCapturedStderr();
  const Strings all = names(run.events);
  EXPECT_EQ(Strings(all.end() - 3, all.end()), (Strings{"Connecting", "ServerProgress(0)", "ConnectFailed"}));
  // The warning a user's report carries names the server that could not be reached.
  EXPECT_NE(log_output.find("server connect failed: "), std::string::npos) << log_output;
  // The final newline is part of the search, so host and port must be the last fields of the line
  // and the port number must match in full.
  EXPECT_NE(log_output.find(" host=" + run.session.settings.host + " port=" + std::to_string(port) + "\n"),
            std::string::npos)
      << log_output;

  // The same session is used again, which also shows that a failed connect leaves it able to start
  // another run.
  run.session.settings.host = "";  // an empty host from the settings file cannot connect either
  run.events.clear();
  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_to_end());
  EXPECT_EQ(describe(run.events.back()), "ConnectFailed");
}

TEST_F(SessionTest, AConnectThatTakesTooLongIsATimeout) {
  // A listener whose accept queue is full: further connection attempts get no answer.
  const SilentListener listener(0);
  ASSERT_EQ(listener.error(), "");
  const std::uint16_t port = listener.port();
  // The connections are held here because dropping one could free its place in the queue and let
  // the session's own attempt through.
  std::vector<pocklet_sync::transport::Connection> queued;
  bool full = false;
  // How many connections fit in the queue depends on the system, so it is filled by trial. Only an
  // attempt that times out shows that it is full; a connection that fails for another reason does
  // not end the loop.
  for (int i = 0; i < 16 && !full; ++i) {
    auto connection = pocklet_sync::transport::Connection::connect("127.0.0.1", port, 200ms);
    if (connection) {
      queued.push_back(std::move(*connection));
    } else {
      full = connection.error().timed_out;
    }
  }
  // Without a full queue the session would connect and the test would prove nothing, so it is
  // skipped and not failed.
  if (!full) GTEST_SKIP() << "this system answers connections beyond the accept queue";

  Harness run(settings_for(port, exe_dir.path(), HelperPreference::InProcess), mock_access());
  run.session.connect_timeout = 300ms;
  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_to_end());
  const Strings all = names(run.events);
  // Silence is reported as Timeout, while the refused connection in the test above is
  // ConnectFailed. The window can then tell a server that does not answer from one that is not
  // there.
  EXPECT_EQ(Strings(all.end() - 3, all.end()), (Strings{"Connecting", "ServerProgress(0)", "Timeout"}));
  EXPECT_EQ(run.session.state, SyncState::Idle);
}

}  // namespace
