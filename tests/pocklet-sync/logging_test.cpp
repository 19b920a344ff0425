// The sync program's logging set-up over real files, and what a whole run leaves in the log.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <span>
#include <sstream>

#include "character_fixture.hpp"
#include "fake-sync-server/fake_game_client.hpp"
#include "fake-sync-server/fake_sync_server.hpp"
#include "pocklet-sync/logging.hpp"
#include "pocklet-sync/transport_packet.hpp"
#include "scratch/scratch.hpp"
#include "session_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sync_test;

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class SyncLogging : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_.path();
    ::setenv("POCKLET_TESSARINE_HOME", home_.c_str(), 1);
    ::unsetenv("POCKLET_LOG");
    ::unsetenv("POCKLET_DEVICE_HELPER");
    common::log::testing::reset();
  }
  void TearDown() override {
    common::log::testing::reset();
    ::unsetenv("POCKLET_TESSARINE_HOME");
    ::unsetenv("POCKLET_LOG");
    ::unsetenv("NO_COLOR");
  }
  // The in-process route to the fixture character and the given server; the 3D client exits
  // at once unless told otherwise.
  pocklet_sync::SyncSettings settings_for(std::uint16_t port,
                                          fake_sync_server::GameBehaviour game = fake_sync_server::GameBehaviour::ExitAtOnce) {
    fs::create_directories(home_ / "bin");
    fake_sync_server::write_fake_game_client(home_ / "bin" / "browser", game);
    pocklet_sync::SyncSettings settings;
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.exe_dir = home_ / "bin";
    settings.helper_preference = pocklet_sync::HelperPreference::InProcess;
    return settings;
  }
  static pocklet_sync::session::HandheldAccess fixture_handheld() {
    return {[] { return std::expected<pocklet_device::DeviceBackend, pocklet_device::DeviceError>(character_backend()); },
            {}};
  }
  std::string log_text() const { return read_all(pocklet_sync::logging::log_file_path()); }

  pocklet_test::ScratchDir temp_{"sync-logging"};
  fs::path home_;
};

// The "from -> to" pairs of the state change records, in order.
std::vector<std::string> state_changes(const std::string& log) {
  std::vector<std::string> out;
  const std::regex line(R"(DEBUG pocklet_sync::session: state (\w+ -> \w+)\n)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST_F(SyncLogging, InitWritesToTheStateFolderOfSync) {
  const fs::path expected = home_ / "state" / "sync" / "pocklet-sync.log";
  EXPECT_EQ(pocklet_sync::logging::log_file_path(), expected);
  EXPECT_EQ(pocklet_sync::logging::logging_setup().default_filter,
            "warn,pocklet_sync=info,pocklet_sync_gui=info,pocklet_device=info,pocklet_usb=info");
  pocklet_sync::logging::logging_init();
  EXPECT_EQ(common::log::installed_log_file(), expected);
  const std::string content = read_all(expected);
  EXPECT_NE(content.find("  INFO pocklet_sync::logging: logging to " + expected.string() + "\n"), std::string::npos)
      << content;
}

TEST_F(SyncLogging, ASecondInstallationStopsTheProgram) {
  EXPECT_EXIT(
      {
        pocklet_sync::logging::logging_init();
        pocklet_sync::logging::logging_init();
      },
      ::testing::ExitedWithCode(1), "Unable to install global subscriber");
}

// A whole run at debug tells its story: every state change, the handheld's steps, the game,
// and the save's completion at info. Trace records stay out.
TEST_F(SyncLogging, ADebugRunLogsEachStateChangeAndHandheldStep) {
  ::setenv("POCKLET_LOG", "debug", 1);
  pocklet_sync::logging::logging_init();
  const auto uploaded = uploaded_record();
  fake_sync_server::FakeSyncServer server(full_script(uploaded, downloaded_record(uploaded)));
  Harness run(settings_for(server.port()), fixture_handheld());
  ::testing::internal::CaptureStderr();
  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_to_end());
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(names(run.events).back(), "SaveComplete");

  const std::string log = log_text();
  const std::vector<std::string> expected = {
      "Idle -> AcquireHandheld",         "AcquireHandheld -> HandheldAcquired", "HandheldAcquired -> AwaitContinue",
      "AwaitContinue -> ReadHandheld",   "ReadHandheld -> HandheldRead",        "HandheldRead -> ConnectServer",
      "ConnectServer -> SendHello",      "SendHello -> AwaitHello",             "AwaitHello -> AwaitCredentials",
      "AwaitCredentials -> SendLogin",   "SendLogin -> AwaitLogin",             "AwaitLogin -> UploadCharacter",
      "UploadCharacter -> AwaitUpload",  "AwaitUpload -> StartGame",            "StartGame -> GameRunning",
      "GameRunning -> RequestDownload",  "RequestDownload -> AwaitDownload",    "AwaitDownload -> SaveToHandheld",
      "SaveToHandheld -> Done",          "Done -> Idle"};
  EXPECT_EQ(state_changes(log), expected) << log;
  for (const std::string line : {
           " DEBUG pocklet_sync::session: run started\n",
           " DEBUG pocklet_sync::session: handheld opened in-process\n",
           " DEBUG pocklet_sync::session: reading the character from the handheld\n",
           " DEBUG pocklet_sync::session: character read: unit 3\n",
           " DEBUG pocklet_sync::session: handheld firmware version 1.9\n",
           " DEBUG pocklet_sync::session: connected to the sync server\n",
           " DEBUG pocklet_sync::session: credentials entered\n",
           "  INFO pocklet_sync::session: game process exited, starting logoff\n",
           " DEBUG pocklet_sync::session: character downloaded from the server\n",
           " DEBUG pocklet_sync::session: writing the character back: 4 changed pages\n",
           " DEBUG pocklet_sync::session: page PageIndex(0x1FF) written (4 of 4)\n",
           "  INFO pocklet_sync::session: save complete\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "in:\n" << log;
  }
  EXPECT_NE(log.find("  INFO pocklet_sync::session: game started (process "), std::string::npos) << log;
  EXPECT_EQ(log.find("TRACE"), std::string::npos) << log;
}

// Whatever ends a run early says why at WARN, which the default filter lets through.
TEST_F(SyncLogging, RefusalsDisconnectsAndMissingHandheldsAreWarnedWithTheirReason) {
  using namespace fake_sync_server;
  const auto uploaded = uploaded_record();
  const auto login_then = [](std::int32_t result) {
    Script script;
    script.expect(client_hello(), "HELLO").send(hello_reply());
    script.expect(client_login("alice", "s3cret"), "LOGIN").send(login_reply(result));
    return script;
  };
  Script upload_refused = login_then(0);
  upload_refused.expect(client_upload(uploaded), "UPLOAD").send(upload_reply(7));
  Script hung_up;
  hung_up.expect(client_hello(), "HELLO").close();
  struct Case {
    const char* name;
    Script script;
    bool handheld;
    std::string line;
  };
  std::vector<Case> cases;
  cases.push_back({"wrong password", login_then(-2), true,
                   "  WARN pocklet_sync::session: login refused by the server: wrong user name or password (result -2)\n"});
  cases.push_back({"already logged on", login_then(-3), true,
                   "  WARN pocklet_sync::session: login refused by the server: the account is already logged on "
                   "(result -3)\n"});
  cases.push_back({"upload refused", upload_refused, true,
                   "  WARN pocklet_sync::session: upload refused by the server (result 7)\n"});
  cases.push_back({"server hangs up", hung_up, true,
                   "  WARN pocklet_sync::session: sync server connection lost in AwaitHello: disconnected\n"});
  cases.push_back({"no handheld", Script{}, false,
                   "  WARN pocklet_sync::session: handheld not available: no Pocklet handheld found\n"});
  ::setenv("NO_COLOR", "1", 1);  // standard error's lines compare as the file's
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::log::testing::reset();
    fs::remove_all(home_ / "state");
    pocklet_sync::logging::logging_init();
    FakeSyncServer server(c.script);
    pocklet_sync::session::HandheldAccess access = fixture_handheld();
    if (!c.handheld) {
      access.open_in_process = [] {
        return std::expected<pocklet_device::DeviceBackend, pocklet_device::DeviceError>(
            std::unexpect, pocklet_device::DeviceError{pocklet_device::DeviceError::Kind::NotFound, 0});
      };
    }
    Harness run(settings_for(server.port()), access);
    ::testing::internal::CaptureStderr();
    run.command(SyncCommand::Start{});
    ASSERT_TRUE(run.run_to_end());
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    const std::string log = log_text();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(stderr_text.find(c.line), std::string::npos) << stderr_text;
  }
}

// Quitting while the game runs ends the game; the log says so.
TEST_F(SyncLogging, QuittingWhileTheGameRunsIsWarned) {
  pocklet_sync::logging::logging_init();
  const auto uploaded = uploaded_record();
  fake_sync_server::FakeSyncServer server(full_script(uploaded, downloaded_record(uploaded)));
  Harness run(settings_for(server.port(), fake_sync_server::GameBehaviour::StayRunning), fixture_handheld());
  ::testing::internal::CaptureStderr();
  run.command(SyncCommand::Start{});
  ASSERT_TRUE(run.run_until_state(SyncState::GameRunning));
  pocklet_sync::session::Events events;
  EXPECT_FALSE(pocklet_sync::session::apply_command(run.session, SyncCommand::Quit{}, events));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_NE(log_text().find("  WARN pocklet_sync::session: quit while the game runs: the game is ended and its "
                            "result is not saved\n"),
            std::string::npos)
      << log_text();
}

// Even with every record let through, a run leaves neither the password, nor its digest, nor
// the LOGIN packet in the log; the packets' kinds and sizes are there.
TEST_F(SyncLogging, ARunNeverLogsThePassword) {
  ::setenv("POCKLET_LOG", "trace", 1);
  pocklet_sync::logging::logging_init();
  const auto uploaded = uploaded_record();
  fake_sync_server::FakeSyncServer server(full_script(uploaded, downloaded_record(uploaded)));
  Harness run(settings_for(server.port()), fixture_handheld());
  run.password = "pw-Zq8!unique";
  ::testing::internal::CaptureStderr();
  run.command(SyncCommand::Start{});
  // The server checks LOGIN against another password but answers all the same.
  ASSERT_TRUE(run.run_to_end());
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  const std::string file_text = log_text();
  EXPECT_NE(file_text.find("acquiring handheld in-process"), std::string::npos) << file_text;
  for (const std::string line : {"TRACE pocklet_sync::session: sending LOGIN (",
                                 "TRACE pocklet_sync::transport: received LOGIN_REPLY (16 bytes)",
                                 "TRACE pocklet_sync::transport: received DOWNLOAD_REPLY (",
                                 "TRACE pocklet_sync::session: sending UPLOAD (4912 bytes)"}) {
    EXPECT_NE(file_text.find(line), std::string::npos) << line << " in:\n" << file_text;
  }
  const auto digest = pocklet_sync::transport::login_digest("alice", "pw-Zq8!unique");
  const std::string raw(digest.begin(), digest.begin() + 11);  // what the LOGIN frame carries
  const std::string lower = fmt::format("{:02x}", fmt::join(std::span(digest).first(11), ""));
  const std::string upper = fmt::format("{:02X}", fmt::join(std::span(digest).first(11), ""));
  const std::string spaced = fmt::format("{:02x}", fmt::join(std::span(digest).first(4), " "));
  for (const auto& text : {stderr_text, file_text}) {
    for (const auto& secret : {std::string("pw-Zq8!unique"), raw, lower, upper, spaced}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
    }
  }
}

}  // namespace
