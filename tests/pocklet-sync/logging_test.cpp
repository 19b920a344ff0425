// The sync program's logging set-up over real files, and what a whole run leaves in the log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "character_fixture.hpp"
#include "fake-sync-server/fake_game_client.hpp"
#include "fake-sync-server/fake_sync_server.hpp"
#include "pocklet-sync/logging.hpp"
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
  }
  pocklet_test::ScratchDir temp_{"sync-logging"};
  fs::path home_;
};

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

// Even with every record let through, a run leaves neither the password nor the LOGIN
// packet in the log.
TEST_F(SyncLogging, ARunNeverLogsThePassword) {
  ::setenv("POCKLET_LOG", "trace", 1);
  pocklet_sync::logging::logging_init();
  fs::create_directories(home_ / "bin");
  fake_sync_server::write_fake_game_client(home_ / "bin" / "browser", fake_sync_server::GameBehaviour::ExitAtOnce);
  const auto uploaded = uploaded_record();
  fake_sync_server::FakeSyncServer server(full_script(uploaded, downloaded_record(uploaded)));
  pocklet_sync::SyncSettings settings;
  settings.host = "127.0.0.1";
  settings.port = server.port();
  settings.exe_dir = home_ / "bin";
  settings.helper_preference = pocklet_sync::HelperPreference::InProcess;
  Harness run(settings, {[] { return std::expected<pocklet_device::DeviceBackend, pocklet_device::DeviceError>(
                                  character_backend()); },
                         {}});
  run.password = "pw-Zq8!unique";
  ::testing::internal::CaptureStderr();
  run.command(SyncCommand::Start{});
  // The server checks LOGIN against another password but answers all the same.
  ASSERT_TRUE(run.run_to_end());
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  const std::string file_text = read_all(pocklet_sync::logging::log_file_path());
  EXPECT_NE(file_text.find("acquiring handheld in-process"), std::string::npos) << file_text;
  for (const auto& text : {stderr_text, file_text}) {
    EXPECT_EQ(text.find("pw-Zq8!unique"), std::string::npos) << text;
  }
}

}  // namespace
