// The session driver tool as a child process against the fake server: it prints the run's
// events in order and reports the outcome in its exit status.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake-sync-server/fake_game_client.hpp"
#include "fake-sync-server/fake_sync_server.hpp"
#include "platform/child_guard.hpp"
#include "pocklet-flash/character.hpp"
#include "scratch/scratch.hpp"
#include "test-paths/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace fake_sync_server;

TEST(SessionDriver, PrintsTheEventsOfAWholeRunWithTheMockHandheld) {
  const pocklet_test::ScratchDir temp("sync-driver");
  const fs::path& dir = temp.path();
  write_fake_game_client(dir / "browser", GameBehaviour::ExitAtOnce);

  pocklet_flash::FlashCache cache(pocklet_device::DeviceBackend::mock());
  const auto uploaded = pocklet_flash::character_read_from_cache(cache).value();
  auto downloaded = uploaded;
  downloaded[100] = 0x42;  // one state byte: one dirty page
  FakeSyncServer server(Script::whole_session("driver", "pw", downloaded));

  const fs::path out = dir / "events.txt";
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 0);
  platform::SpawnOptions options;
  options.stdout_fd = out_fd;
  // Its own folders: a download kept by another run for the same mock handheld must not meet it.
  options.extra_env = {"POCKLET_TESSARINE_HOME=" + (dir / "home").string()};
  auto child = platform::spawn({(test_paths::binary_dir() / "tests/pocklet-sync/sync_session_driver").string(), "--server",
                                "127.0.0.1:" + std::to_string(server.port()), "--handheld", "mock", "--user",
                                "driver", "--password", "pw", "--exe-dir", dir.string()},
                               options);
  ::close(out_fd);
  ASSERT_TRUE(child.has_value());
  const auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  std::ifstream in(out);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "HandheldProgress(0)\nServerProgress(0)\nHandheldConnected\nConfirmAttached\nReadingHandheld\n"
            "HandheldProgress(0)\nHandheldProgress(100)\nHandheldReadDone\nCharacterInfo(0, 1, 9)\nConnecting\n"
            "ServerProgress(0)\nServerProgress(50)\nServerProgress(30)\nCredentialsRequired\nServerProgress(60)\n"
            "Uploading\nUploaded\nServerProgress(90)\nLoadingPlanet\nServerProgress(100)\nGameStarted\n"
            "Downloading\nHandheldProgress(0)\nServerProgress(0)\nSavingHandheld\nHandheldProgress(0)\n"
            "HandheldProgress(100)\nHandheldProgress(100)\nSaveComplete\n");
  EXPECT_EQ(server.failures(), std::vector<std::string>{});
  fs::remove_all(dir);
}

}  // namespace
