// A sync killed (SIGKILL) in the middle of its write-back. The session runs in a real child
// process (the test tool sync_session_driver) on the in-process route, through the real
// library, to a fake emulator endpoint in front of the handheld model; the kill comes as the
// handheld programs the first page of the download, before the program hears of it. What
// the run kept on disk must let the next Play finish the write, so the handheld ends with
// the download and never uploads a mix of the two characters.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>

#include "character_fixture.hpp"
#include "fake-endpoint/fake_endpoint.hpp"
#include "fake-sync-server/fake_game_client.hpp"
#include "fake-sync-server/fake_sync_server.hpp"
#include "handheld-model/handheld_model.hpp"
#include "platform/child_guard.hpp"
#include "scratch/scratch.hpp"
#include "session_harness.hpp"
#include "test-paths/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sync_test;
using namespace fake_sync_server;
using Strings = std::vector<std::string>;

// The character the handheld model holds, read as a run reads it but without the endpoint.
pocklet_flash::CharacterRecord character_of(const pocklet_test::HandheldModel& model) {
  pocklet_device::MockPages mock;
  for (std::uint16_t page = 0; page < 512; ++page) mock.pages[page] = model.page(page);
  pocklet_flash::FlashCache cache(pocklet_device::DeviceBackend(std::move(mock)));
  return pocklet_flash::character_read_from_cache(cache).value();
}

Strings lines_of(const std::string& text) {
  Strings lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class KilledSync : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "usb");
    env_.set("VREL2_USB_DIR", (root_ / "usb").string());
    env_.set("POCKLET_DEVICE_HELPER", std::nullopt);
    env_.set("POCKLET_TESSARINE_HOME", (root_ / "home").string());
    for (const auto& [number, page] : character_pages()) model_.set_page(number, page);
    write_fake_game_client(root_ / "browser", GameBehaviour::ExitAtOnce);
  }

  struct Outcome {
    int status = -1;  // the wait status
    Strings events;   // as the driver printed them
    std::string errors;
  };

  // Runs one whole session in the driver against `server`. `on_start` gets the child's
  // process id as soon as it runs.
  Outcome run_driver(const FakeSyncServer& server, const std::function<void(pid_t)>& on_start = {}) {
    const fs::path out = root_ / "events.txt";
    const fs::path err = root_ / "errors.txt";
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::SpawnOptions options;
    options.stdout_fd = out_fd;
    options.stderr_fd = err_fd;
    auto child = platform::spawn({(test_paths::binary_dir() / "tests/pocklet-sync/sync_session_driver").string(), "--server",
                                  "127.0.0.1:" + std::to_string(server.port()), "--handheld", "library", "--user",
                                  "alice", "--password", "s3cret", "--exe-dir", root_.string()},
                                 options);
    ::close(out_fd);
    ::close(err_fd);
    Outcome outcome;
    if (!child) {
      ADD_FAILURE() << "the driver did not start";
      return outcome;
    }
    if (on_start) on_start(child->pid());
    if (auto status = child->wait()) outcome.status = *status;
    outcome.events = lines_of(pocklet_test::read_text(out));
    outcome.errors = pocklet_test::read_text(err);
    return outcome;
  }

  // A run killed as the handheld programs the first page of its write-back.
  void kill_during_write_back(const FakeSyncServer& server) {
    std::atomic<pid_t> driver{-1};
    model_.on_page_programmed([&](std::uint32_t) {
      if (const pid_t pid = driver.exchange(-1); pid > 0) ::kill(pid, SIGKILL);
    });
    const Outcome killed = run_driver(server, [&](pid_t pid) { driver = pid; });
    model_.on_page_programmed({});
    ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL)
        << killed.status << "\n" << testing::PrintToString(killed.events) << killed.errors;
    ASSERT_EQ(model_.pages_written(), std::vector<std::uint32_t>{10});  // one page of four
  }

  // Names in the state folder of "sync": kept downloads, and those set aside.
  Strings state_files(bool refused) const {
    Strings found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_ / "home" / "state" / "sync", ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("unsaved-download") || !name.ends_with(".bin")) continue;
      if ((name.find(".refused") != std::string::npos) == refused) found.push_back(name);
    }
    return found;
  }

  pocklet_test::ScratchDir temp_{"sync-killed"};
  fs::path root_ = temp_.path();
  pocklet_test::ScopedEnv env_;
  pocklet_test::HandheldModel model_;
};

TEST_F(KilledSync, TheNextPlayFinishesTheWriteBackOfAKilledSync) {
  const auto uploaded = uploaded_record();
  const auto downloaded = downloaded_record(uploaded);
  const auto second_download = downloaded_record(downloaded);
  // The next Play must upload the whole download: the script refuses any other character.
  FakeSyncServer server({full_script(uploaded, downloaded), full_script(downloaded, second_download)});
  auto endpoint = std::make_unique<pocklet_test::FakeEndpoint>(root_ / "usb", model_);
  kill_during_write_back(server);
  if (HasFatalFailure()) return;
  EXPECT_EQ(state_files(false).size(), 1u) << "the killed run kept nothing";

  // The emulator is started again on the handheld as it was left.
  endpoint.reset();
  endpoint = std::make_unique<pocklet_test::FakeEndpoint>(root_ / "usb", model_);
  const Outcome next = run_driver(server);
  EXPECT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0) << testing::PrintToString(next.events);
  EXPECT_EQ(server.failures(), Strings{});
  EXPECT_EQ(std::count(next.events.begin(), next.events.end(), "SavingHandheld"), 2)
      << testing::PrintToString(next.events);
  EXPECT_TRUE(character_of(model_) == second_download);
  // Removed once the handheld confirmed the write (the finishing read).
  EXPECT_EQ(state_files(false), Strings{});
  EXPECT_EQ(state_files(true), Strings{});
}

TEST_F(KilledSync, AWholeWriteBackLeavesNoKeptFile) {
  const auto uploaded = uploaded_record();
  FakeSyncServer server(full_script(uploaded, downloaded_record(uploaded)));
  pocklet_test::FakeEndpoint endpoint(root_ / "usb", model_);
  // The kept file exists from before the first page until after the finishing read.
  bool kept_while_writing = false;
  model_.on_page_programmed(
      [&](std::uint32_t) { kept_while_writing = kept_while_writing || !state_files(false).empty(); });
  const Outcome run = run_driver(server);
  model_.on_page_programmed({});
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << testing::PrintToString(run.events);
  EXPECT_TRUE(kept_while_writing);
  EXPECT_EQ(model_.stats().finishing_reads, 1);
  EXPECT_EQ(state_files(false), Strings{});
}

}  // namespace
