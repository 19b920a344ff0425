// The helper route with the real device helper program serving its mock handheld (--mock),
// started the way the sync program starts it. The administrator prompt is a stand-in on
// PATH that agrees; the helper runs with this user's rights.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake-sync-server/fake_game_client.hpp"
#include "fake-sync-server/fake_sync_server.hpp"
#include "scratch/scratch.hpp"
#include "session_harness.hpp"
#include "test-paths/test_paths.hpp"


namespace {

namespace fs = std::filesystem;
using namespace sync_test;
using namespace fake_sync_server;
using Strings = std::vector<std::string>;

// The stream is a temporary that closes at the end of its own statement, so the text is written
// out and no write handle is left open when the script is made executable and later run.
void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// A missing file reads as zero lines, so a helper that never started gives a count of 0, not an
// error.
int count_lines(const fs::path& path) {
  std::ifstream in(path);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

class RealHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failure here leaves SetUp before root_ is assigned. TearDown takes the empty root_ as the
    // sign that the environment was not changed and restores nothing.
    ASSERT_FALSE(std::string(test_paths::value("POCKLET_DEVICE_HELPER_PATH")).empty()) << "the device helper program is not built";
    root_ = temp_.path();
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    fs::create_directories(root_ / "fakebin");
    fs::create_directories(root_ / "bin");
    // This prompt only reports success. It does not run the command it is given.
    write_script(root_ / "fakebin" / "pkexec", "#!/bin/sh\nexit 0\n");
    // The wrapper logs one line per start and then execs the helper. The exec keeps the process
    // id, so the pid checked at the end of the test is the helper's own and not that of a shell
    // around it.
    write_script(root_ / "helper",
                 "#!/bin/sh\necho started >> '" + (root_ / "helper-starts.log").string() + "'\nexec '" +
                     test_paths::value("POCKLET_DEVICE_HELPER_PATH") + "' --mock \"$@\"\n");
    write_fake_game_client(root_ / "bin" / "browser", GameBehaviour::ExitAtOnce);
    ::setenv("PATH", ((root_ / "fakebin").string() + ":" + saved_path_).c_str(), 1);
    ::setenv("POCKLET_DEVICE_HELPER_BIN", (root_ / "helper").c_str(), 1);
    ::setenv("POCKLET_TESSARINE_HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("POCKLET_DEVICE_HELPER");
  }
  void TearDown() override {
    if (root_.empty()) return;
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("POCKLET_DEVICE_HELPER_BIN");
    ::unsetenv("POCKLET_TESSARINE_HOME");
  }

  pocklet_test::ScratchDir temp_{"sync-helper"};
  fs::path root_;
  std::string saved_path_;
};

TEST_F(RealHelper, WholeRunFollowsTheWalkThroughAndTheNextRunReusesTheHelper) {
  pocklet_flash::FlashCache cache(pocklet_device::DeviceBackend::mock());
  const auto uploaded = pocklet_flash::character_read_from_cache(cache).value();
  auto downloaded = uploaded;
  downloaded[100] = 0x42;  // one changed state byte: one page to write back
  // The second script is empty because the second run is cancelled at ConfirmAttached, which comes
  // before Connecting.
  FakeSyncServer server({full_script(uploaded, downloaded), Script{}});
  pocklet_sync::SyncSettings settings;
  settings.host = "127.0.0.1";
  settings.port = server.port();
  settings.exe_dir = root_ / "bin";
  // Declared outside the block so that the pid outlives the session that owns the helper.
  pid_t helper_pid = -1;
  {
    Harness run(settings, pocklet_sync::session::HandheldAccess::system("sync"));
    run.command(SyncCommand::Start{});
    ASSERT_TRUE(run.run_to_end());
    // With a single page to write, the save progress goes from 0 straight to 100. The last
    // HandheldProgress(100) belongs to finishing the write series.
    EXPECT_EQ(names(run.events),
              (Strings{"HandheldProgress(0)", "ServerProgress(0)", "WaitingForPermission", "HandheldConnected",
                       "ConfirmAttached", "ReadingHandheld", "HandheldProgress(0)", "HandheldProgress(100)",
                       "HandheldReadDone", "CharacterInfo(0, 1, 9)", "Connecting", "ServerProgress(0)",
                       "ServerProgress(50)", "ServerProgress(30)", "CredentialsRequired", "ServerProgress(60)",
                       "Uploading", "Uploaded", "ServerProgress(90)", "LoadingPlanet", "ServerProgress(100)",
                       "GameStarted", "Downloading", "HandheldProgress(0)", "ServerProgress(0)", "SavingHandheld",
                       "HandheldProgress(0)", "HandheldProgress(100)", "HandheldProgress(100)", "SaveComplete"}));
    EXPECT_EQ(server.failures(), Strings{});
    ASSERT_NE(run.session.door.parked(), nullptr);
    helper_pid = run.session.door.parked()->helper_pid();

    // run_until_event searches the whole list, so the first run's ConfirmAttached would satisfy
    // the wait below at once if it were left in.
    run.events.clear();
    run.command(SyncCommand::Start{});
    ASSERT_TRUE(run.run_until_event("ConfirmAttached"));
    EXPECT_EQ(count_lines(root_ / "helper-starts.log"), 1) << "the parked helper serves the second run";
    run.command(SyncCommand::Cancel{});
  }
  // The session is gone: its parked helper was told goodbye, killed and reaped.
  ASSERT_GT(helper_pid, 0);
  // Signal 0 only asks whether the pid exists. An unreaped zombie still exists, so ESRCH proves
  // that the helper was reaped as well as ended.
  EXPECT_EQ(::kill(helper_pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
