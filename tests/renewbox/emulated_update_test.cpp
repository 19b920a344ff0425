// A whole built-in update against the emulated handheld: an emulation thread of this test runs
// the built-in Brae 1.09.03 image restarted into PC-connection mode (taking each USB request
// as soon as it comes) and publishes its USB endpoint in a temporary folder; the update
// worker reaches it in-process through libpocklet, as the program does with
// POCKLET_DEVICE_HELPER=0. Afterwards the machine's saved flash is checked page by page and
// booted again to see what its screen shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "emulated-handheld/emulated_handheld.hpp"
#include "../core/usb/brae_machine.hpp"
#include "../core/usb/emu_fixture.hpp"
#include "../firmware/handheld_fixture.hpp"
#include "firmware_images/built_in.hpp"
#include "libpocklet/internal.h"
#include "libpocklet/pocklet.h"
#include "renewbox/worker.hpp"
#include "scratch/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace renewbox;

constexpr std::size_t kPage = 4096;

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The LCD rows 0..27: the character's name and the firmware release.
std::vector<std::uint8_t> top_rows(const core::LcdFrame& frame) {
  return {frame.begin(), frame.begin() + 28 * core::kLcdWidth * 3};
}

core::LcdFrame screen_after_boot(std::span<const std::uint8_t> flash) {
  auto h = firmware_images::test::boot(flash);
  h.run_ms(200);
  return h.frame();
}

TEST(EmulatedUpdate, BuiltinUpdateOfBrae1_09_03BacksUpRewritesThreePagesAndBootsInto1_09_04) {
  pocklet_test::ScratchDir scratch("rbx-emu");
  pocklet_test::ScopedEnv env("VREL2_USB_DIR", (scratch.path() / "usb").string());
  env.set("POCKLET_DEVICE_HELPER", "0");
  fs::create_directories(scratch.path() / "usb");
  fs::create_directories(scratch.path() / "save");

  core::EmuThreadArgs args = core::test::brae_in_pc_mode(scratch.path() / "save");
  const auto original = args.flash;
  // The backup alone is 512 page reads: some 40,000 USB transactions, each at least 2 ms of
  // machine time, and three command blocks a page, each followed by the library's 100 ms
  // pause for the firmware (over two and a half minutes in all). Here the machine runs ahead
  // to each waiting request instead of pacing it in real time, and the pause is cut to a
  // millisecond: a firmware that is not ready yet answers NAK and the library asks again.
  const unsigned write_pause = pocklet_write_pause_ms;
  pocklet_write_pause_ms = 1;
  const std::shared_ptr<void> restore_pause(nullptr, [write_pause](void*) { pocklet_write_pause_ms = write_pause; });
  core::EmuServices emu_services;
  emu_services.pacing = core::EmuPacing::SkipToUsbRequests;
  auto emu = std::make_unique<core::test::RunningEmu>(std::move(args), scratch.path() / "usb",
                                                      std::move(emu_services), "Brae");
  ASSERT_TRUE(pocklet_test::wait_for_one_handheld(60s)) << "the emulated handheld did not attach";

  auto [command_tx, command_rx] = common::channel<ReflashCommand>();
  auto [event_tx, event_rx] = common::channel<ReflashEvent>();
  auto services = default_session_services();
  const fs::path backups = scratch.path() / "backups";
  services.backups_folder = [backups] { return backups; };
  std::thread worker(reflash_worker_main, std::move(command_rx), std::move(event_tx), std::function<void()>{},
                     RenewboxSettings{}, std::move(services));
  std::vector<std::string> seen;
  std::optional<fs::path> backup;
  auto until = [&](const std::string& last, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto e = event_rx.recv_for(200ms);
      if (!e) continue;
      if (const auto* saved = std::get_if<event::BackupSaved>(&*e)) backup = saved->path;
      seen.push_back(event_debug(*e));
      if (seen.back().starts_with(last) || seen.back().starts_with("Failed")) return seen.back().starts_with(last);
    }
    return false;
  };
  ASSERT_TRUE(command_tx.send(command::StartBuiltin{}));
  const bool ready = until("Ready", 60s);
  if (ready) {
    ASSERT_TRUE(command_tx.send(command::Continue{}));
    EXPECT_TRUE(until("Done", 600s)) << "last events: " << seen.back();
  }
  ASSERT_TRUE(command_tx.send(command::Shutdown{}));
  worker.join();
  ASSERT_TRUE(ready) << seen.back();
  EXPECT_THAT(seen, ::testing::Contains("Identified(0, 0, 1, 9)"));
  EXPECT_THAT(seen, ::testing::Contains("Writing(3)"));
  // The window is told the handheld is the emulator's, which runs the new firmware only once
  // it restarts.
  EXPECT_THAT(seen, ::testing::Contains("Done(emulated)"));

  // The backup is the whole emulated flash as it was.
  ASSERT_TRUE(backup);
  const auto saved = read_file(*backup);
  ASSERT_EQ(saved.size(), 2'097'152u);
  EXPECT_TRUE(saved == original) << "the backup differs from the emulated flash";

  // The machine saves its flash when it stops: pages 8, 12 and 15 now hold 1.09.04, page 0
  // lost only its first four bytes, everything else (the character's page 511 included) is
  // as it was.
  emu->thread.stop();
  emu.reset();
  const auto flash = read_file(scratch.path() / "save" / "flash.bin");
  ASSERT_EQ(flash.size(), original.size());
  for (std::size_t p = 0; p < 512; ++p) {
    const auto page = std::span(flash).subspan(p * kPage, kPage);
    if (p == 8 || p == 12 || p == 15) {
      const auto want = *firmware_images::release_page("1.09.04", static_cast<std::uint16_t>(p));
      EXPECT_TRUE(std::equal(page.begin(), page.end(), want.begin())) << "page " << p << " was not rewritten";
      continue;
    }
    auto want = std::vector<std::uint8_t>(original.begin() + p * kPage, original.begin() + (p + 1) * kPage);
    if (p == 0) std::fill_n(want.begin(), 4, 0);
    EXPECT_TRUE(std::equal(page.begin(), page.end(), want.begin())) << "page " << p << " changed";
  }
  EXPECT_EQ(flash[511 * kPage + 2472], 0) << "still Brae";

  // Restarted from the written flash, the screen shows Brae with release 1.09.04.
  const auto updated = screen_after_boot(flash);
  const auto fresh_04 = screen_after_boot(*firmware_images::built_in_image("Brae", "1.09.04"));
  const auto fresh_03 = screen_after_boot(original);
  EXPECT_EQ(top_rows(updated), top_rows(fresh_04)) << "the screen does not show Brae 1.09.04";
  EXPECT_NE(top_rows(updated), top_rows(fresh_03));
  (void)firmware_images::test::write_frame_png(updated, "renewbox_updated_brae");
}

}  // namespace
