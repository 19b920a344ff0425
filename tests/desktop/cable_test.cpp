// The emulator's cable serves the suite's own tools: a save opened with the boot-to-PC flag
// publishes its USB endpoint, libpocklet lists it under the save's name, the sync engine's
// test driver runs a whole session through it against the scripted world server, and the
// record the server handed back is in the save's flash.bin after the next save.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "emulated-handheld/emulated_handheld.hpp"
#include "fake-sync-server/fake_game_client.hpp"
#include "fake-sync-server/fake_sync_server.hpp"
#include "headless.hpp"
#include "libpocklet/pocklet.h"
#include "platform/child_guard.hpp"
#include "pocklet-device/device_backend.hpp"
#include "pocklet-device/device_error.hpp"
#include "pocklet-flash/cache.hpp"
#include "pocklet-flash/character.hpp"
#include "scratch/scratch.hpp"
#include "sync_driver.hpp"
#include "test-paths/test_paths.hpp"

extern "C" int pocklet_verbose;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Cable, TheSyncEngineRunsAWholeSessionThroughARunningSave) {
  pocklet_test::ScratchDir root("vrel2-cable");
  pocklet_test::ScopedEnv env("POCKLET_TESSARINE_HOME", root.path().string());
  env.set("VREL2_USB_DIR", (root.path() / "usb").string());
  env.set("VREL2_IR_DIR", (root.path() / "ir").string());
  env.set("POCKLET_DEVICE_HELPER", "0");

  desktop_test::Headless window;
  auto entry = window.app->create_save({"Cable Save", "Brae", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(entry);
  const fs::path flash_path = entry->dir / "flash.bin";
  std::vector<std::uint8_t> original;
  {
    std::ifstream in(flash_path, std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  window.app->open_save(*entry, /*boot_to_pc=*/true);
  ASSERT_NE(window.app->session(), nullptr);
  EXPECT_EQ(window.title, "Vrel2 Desktop: Cable Save");
  ASSERT_TRUE(pocklet_test::wait_for_one_handheld(60s)) << "the running save's firmware did not attach";

  // libpocklet finds it, and the endpoint names it by the save's folder.
  testing::internal::CaptureStderr();
  pocklet_verbose = 1;
  pocklet_handheld** list = nullptr;
  const int found = pocklet_handheld_create_all(&list);
  pocklet_verbose = 0;
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(found, 1);
  EXPECT_TRUE(std::string_view(list[0]->name).starts_with("emu:" + (root.path() / "usb").string() + "/"))
      << list[0]->name;
  pocklet_handheld_destroy_all(list);
  EXPECT_NE(log.find("emulator endpoint identity: \"" + fs::absolute(entry->dir).string() + "\""), std::string::npos)
      << log;

  auto uploaded = pocklet_test::read_record_in_process();
  ASSERT_TRUE(uploaded) << uploaded.error();
  constexpr std::size_t kChangedByte = 100;
  auto downloaded = *uploaded;
  downloaded[kChangedByte] ^= 0x42;
  fake_sync_server::FakeSyncServer server(fake_sync_server::Script::whole_session("alice", "s3cret", downloaded));
  fake_sync_server::write_fake_game_client(root.path() / "browser", fake_sync_server::GameBehaviour::ExitAtOnce);

  // The window keeps drawing frames while the tool works, as it would for a user.
  const auto status = desktop_test::run_sync_driver(window, server.port(), root.path());
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "the session did not end with SaveComplete";
  EXPECT_EQ(server.failures(), std::vector<std::string>{});

  // The next save of the slot puts the written-back record into the save's flash.bin.
  auto* session = window.app->session();
  ASSERT_NE(session, nullptr);
  session->saved_at.reset();
  session->send(core::EmuCommand::SaveNow);
  ASSERT_TRUE(window.frames_until([&] { return window.app->session() && window.app->session()->saved_at; }));
  std::ifstream in(flash_path, std::ios::binary);
  const std::vector<std::uint8_t> flash{std::istreambuf_iterator<char>(in), {}};
  ASSERT_EQ(flash.size(), original.size());
  const std::size_t header = 511 * 4096;
  const std::size_t changed = header + pocklet_flash::kStateOffset + kChangedByte;
  EXPECT_EQ(flash[changed], original[changed] ^ 0x42);
  for (std::size_t i = header; i < header + 4096; ++i) {
    if (i == changed) continue;
    ASSERT_EQ(flash[i], original[i]) << "header page byte " << i - header;
  }
}

// A save killed while its device is in its PC connection resumes there, and a host finds it
// on the cable at once: the user does not have to restart it into the PC connection again.
TEST(Cable, ASaveKilledOnTheCableIsFoundAgainWhenItResumes) {
  pocklet_test::ScratchDir root("vrel2-cable-kill");
  pocklet_test::ScopedEnv env("POCKLET_TESSARINE_HOME", root.path().string());
  env.set("VREL2_USB_DIR", (root.path() / "usb").string());
  env.set("VREL2_IR_DIR", (root.path() / "ir").string());
  env.set("POCKLET_DEVICE_HELPER", "0");
  env.set("SDL_AUDIODRIVER", "dummy");

  // The first window: on the cable, saved, then killed (no final save, no clean-up).
  {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    platform::SpawnOptions options;
    options.stdout_fd = out[1];
    auto runner = platform::spawn({test_paths::value("USB_SAVE_RUNNER")}, options);
    ::close(out[1]);
    platform::UniqueFd from_runner(out[0]);
    ASSERT_TRUE(runner.has_value());
    std::string said;
    char chunk[64];
    for (ssize_t n; said.find("saved\n") == std::string::npos && (n = ::read(from_runner.get(), chunk, sizeof chunk)) > 0;)
      said.append(chunk, static_cast<std::size_t>(n));
    ASSERT_NE(said.find("saved\n"), std::string::npos) << "the runner ended first: " << said;
    ASSERT_EQ(::kill(runner->pid(), SIGKILL), 0);
    (void)runner->wait();
  }

  // The next start resumes the save, as the library's card does: no restart to PC connection.
  desktop_test::Headless window;
  ASSERT_EQ(window.app->saves().size(), 1u);
  const desktop::SaveEntry entry = window.app->saves().front();
  EXPECT_TRUE(entry.has_snapshot);
  window.app->open_save(entry, /*boot_to_pc=*/false);
  ASSERT_NE(window.app->session(), nullptr);
  std::atomic<bool> found{false};
  std::thread search([&] { found = pocklet_test::wait_for_one_handheld(20s); });
  window.frames_until([&] { return found.load(); }, 25s);
  search.join();
  ASSERT_TRUE(found) << "the resumed save is not on the cable";
  // And it serves: the character record reads through the endpoint.
  std::optional<std::expected<pocklet_flash::CharacterRecord, std::string>> record;
  std::atomic<bool> read{false};
  std::thread reader([&] {
    record = pocklet_test::read_record_in_process();
    read = true;
  });
  window.frames_until([&] { return read.load(); }, 120s);
  reader.join();
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->has_value()) << record->error();
}

}  // namespace
