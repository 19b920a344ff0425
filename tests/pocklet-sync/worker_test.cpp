// The worker thread as a window drives it: commands in, events out over the two channels,
// a real thread with the real 10 ms loop, the fake server and the fake 3D client.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "character_fixture.hpp"
#include "fake-endpoint/fake_endpoint.hpp"
#include "fake-helper-peer/fake_helper_peer.hpp"
#include "fake-sync-server/fake_game_client.hpp"
#include "fake-sync-server/fake_sync_server.hpp"
#include "pocklet-sync/session.hpp"
#include "scratch/scratch.hpp"
#include "worker_window.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace fake_sync_server;
using pocklet_device::DeviceError;
using pocklet_sync::SyncCommand;
using pocklet_sync::SyncEvent;
using Strings = std::vector<std::string>;

using Window = sync_test::WorkerWindow;

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("POCKLET_DEVICE_HELPER");
    exe_dir_ = temp_.path();
    // Its own state folder: a write-back keeps its download there while it runs, and another
    // test's run on the same mock handheld must never meet it.
    env_.set("POCKLET_TESSARINE_HOME", (exe_dir_ / "home").string());
  }

  pocklet_sync::session::SyncSession session_for(std::uint16_t port) {
    pocklet_sync::SyncSettings settings;
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.exe_dir = exe_dir_;
    settings.helper_preference = pocklet_sync::HelperPreference::InProcess;
    pocklet_sync::session::HandheldAccess access{
        [] { return std::expected<pocklet_device::DeviceBackend, DeviceError>(sync_test::character_backend()); },
        [] { return std::expected<pocklet_device::HelperConnection, DeviceError>(
                 std::unexpected(DeviceError{DeviceError::Kind::HelperFailedToStart})); }};
    return pocklet_sync::session::SyncSession(settings, pocklet_sync::steady_clock(), access);
  }

  // Waits for the client's launch record and returns its process id.
  pid_t client_pid() {
    for (int i = 0; i < 5000; ++i) {
      if (auto launch = read_game_launch(exe_dir_)) return launch->pid;
      std::this_thread::sleep_for(2ms);
    }
    return -1;
  }

  pocklet_test::ScratchDir temp_{"sync-worker"};
  pocklet_test::ScopedEnv env_;
  fs::path exe_dir_;
};

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(WorkerTest, ASecondStartDuringARunIsAnsweredOnceAndChangesNothing) {
  write_fake_game_client(exe_dir_ / "browser", GameBehaviour::ExitAtOnce);
  const auto uploaded = sync_test::uploaded_record();
  FakeSyncServer server(Script::whole_session("alice", "s3cret", sync_test::downloaded_record(uploaded)));
  Window window(session_for(server.port()));
  window.send(SyncCommand::Start{});
  ASSERT_TRUE(window.wait_for("ConfirmAttached", false));
  window.send(SyncCommand::Start{});
  ASSERT_TRUE(window.wait_for("AlreadyInProgress", false));
  window.send(SyncCommand::Continue{});
  ASSERT_TRUE(window.wait_for("SaveComplete"));
  EXPECT_EQ(std::count(window.seen.begin(), window.seen.end(), "AlreadyInProgress"), 1);
  EXPECT_EQ(std::count(window.seen.begin(), window.seen.end(), "GameStarted"), 1);
  EXPECT_EQ(server.failures(), Strings{});
  window.quit();
  EXPECT_TRUE(window.joined());
}

TEST_F(WorkerTest, CancelDuringTheGameKillsTheClientAndANewRunCanStart) {
  write_fake_game_client(exe_dir_ / "browser", GameBehaviour::StayRunning);
  const auto uploaded = sync_test::uploaded_record();
  FakeSyncServer server({Script::whole_session("alice", "s3cret", uploaded), Script{}});
  Window window(session_for(server.port()));
  window.send(SyncCommand::Start{});
  ASSERT_TRUE(window.wait_for("GameStarted"));
  const pid_t pid = client_pid();
  ASSERT_GT(pid, 0);
  window.send(SyncCommand::Cancel{});
  ASSERT_TRUE(server.wait_client_closed(10s));
  EXPECT_TRUE(process_gone(pid));

  window.seen.clear();
  window.send(SyncCommand::Start{});
  ASSERT_TRUE(window.wait_for("ConfirmAttached", false));
  EXPECT_EQ(window.seen.front(), "HandheldProgress(0)");  // a fresh run, not AlreadyInProgress
  window.quit();
}

TEST_F(WorkerTest, QuitDuringTheGameKillsTheClientAndEndsTheWorker) {
  write_fake_game_client(exe_dir_ / "browser", GameBehaviour::StayRunning);
  const auto uploaded = sync_test::uploaded_record();
  FakeSyncServer server(Script::whole_session("alice", "s3cret", uploaded));
  Window window(session_for(server.port()));
  window.send(SyncCommand::Start{});
  ASSERT_TRUE(window.wait_for("GameStarted"));
  const pid_t pid = client_pid();
  ASSERT_GT(pid, 0);
  window.quit();
  EXPECT_TRUE(window.joined());
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(server.wait_client_closed(10s));
}

TEST_F(WorkerTest, AWindowThatStoppedListeningDoesNotStopTheWorker) {
  write_fake_game_client(exe_dir_ / "browser", GameBehaviour::ExitAtOnce);
  const auto uploaded = sync_test::uploaded_record();
  FakeSyncServer server(Script::whole_session("alice", "s3cret", sync_test::downloaded_record(uploaded)));
  Window window(session_for(server.port()));
  window.drop_event_receiver();
  window.send(SyncCommand::Start{});
  // Nobody sees ConfirmAttached or CredentialsRequired: the answers are sent until the
  // session has taken them (each is ignored outside its own question), and the whole run,
  // server script and game included, still happens with its events going nowhere.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    window.send(SyncCommand::Continue{});
    window.send(SyncCommand::Credentials{"alice", "s3cret"});
    done = server.wait_scripts_done(20ms);
  }
  EXPECT_TRUE(done) << "the run stopped once the window stopped listening";
  EXPECT_EQ(server.failures(), Strings{});
  EXPECT_GT(client_pid(), 0) << "the game was not started";
  window.quit();
  EXPECT_TRUE(window.joined());
}

// The window closes while the worker reads the character from a helper that was stopped or an
// emulator endpoint that went silent (in-process, 5 s time-out): the worker ends within a
// moment, not when an answer or a time-out comes.
TEST_F(WorkerTest, ClosingWhileTheCharacterIsReadEndsTheWorkerAtOnce) {
  pocklet_test::ScopedEnv endpoints_env;
  pocklet_test::ScratchDir endpoints("endpoints");
  endpoints_env.set("VREL2_USB_DIR", endpoints.path().string());
  pocklet_test::HandheldModel model;
  for (const auto& [number, page] : sync_test::character_pages()) model.set_page(number, page);
  std::optional<pocklet_test::FakeEndpoint> endpoint(std::in_place, endpoints.path(), model);
  std::optional<pocklet_test::FakeHelperPeer> peer(std::in_place, sync_test::character_pages());
  struct Case {
    const char* what;
    pocklet_sync::HelperPreference route;
    std::function<void()> go_silent;
    std::function<bool()> blocked;  // the read waits for an answer
  };
  const std::vector<Case> cases{
      {"stopped helper", pocklet_sync::HelperPreference::DeviceHelper, [&] { peer->stop_answering(); },
       [&] { return peer->unanswered() > 0; }},
      {"silent endpoint", pocklet_sync::HelperPreference::InProcess,
       [&] {
         endpoint->clear_requests();
         endpoint->script(pocklet_test::ScriptedReply::device(), 30);
         endpoint->script(pocklet_test::ScriptedReply::silence());
       },
       [&] { return endpoint->requests().size() > 30; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pocklet_sync::SyncSettings settings;
    settings.exe_dir = exe_dir_;
    settings.helper_preference = c.route;
    pocklet_sync::session::HandheldAccess access{
        [] { return pocklet_device::DeviceBackend::open_in_process(); },
        [&] { return std::expected<pocklet_device::HelperConnection, DeviceError>(peer->connect()); }};
    Window window(pocklet_sync::session::SyncSession(settings, pocklet_sync::steady_clock(), access));
    window.send(SyncCommand::Start{});
    ASSERT_TRUE(window.wait_for("ConfirmAttached", false));
    c.go_silent();
    window.send(SyncCommand::Continue{});
    const auto blocked_by = std::chrono::steady_clock::now() + 10s;
    while (!c.blocked() && std::chrono::steady_clock::now() < blocked_by) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(c.blocked());
    const auto took = window.close(15s, [&] {
      peer.reset();
      endpoint.reset();
    });
    ASSERT_TRUE(took) << "the worker still ran 15 s after the window closed";
    EXPECT_LT(*took, 3s);
  }
}

}  // namespace
