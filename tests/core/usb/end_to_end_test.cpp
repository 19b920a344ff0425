// The built-in Brae 1.09.03 image running in an emulation thread, reached the way the suite's
// programs reach a handheld: libpocklet over the endpoint, the in-process device backend with
// the page cache and the character record, and the device helper daemon.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <numeric>

#include "brae_machine.hpp"
#include "emu_fixture.hpp"
#include "libpocklet/pocklet.h"
#include "platform/child_guard.hpp"
#include "platform/unique_fd.hpp"
#include "pocklet-device/device_backend.hpp"
#include "pocklet-device/helper_connection.hpp"
#include "pocklet-flash/cache.hpp"
#include "pocklet-flash/character.hpp"
#include "test-paths/test_paths.hpp"

namespace core::test {
namespace {

class EndToEnd : public testing::Test {
 protected:
  TempFolder temp;
  std::filesystem::path usb_folder = temp.path() / "usb";
  std::unique_ptr<RunningEmu> emu;

  void SetUp() override {
    std::filesystem::create_directories(temp.path() / "save");
    ::setenv("VREL2_USB_DIR", usb_folder.c_str(), 1);
    EmuThreadArgs args = brae_in_pc_mode(temp.path() / "save");
    emu = std::make_unique<RunningEmu>(std::move(args), usb_folder, EmuServices{}, "Brae");
  }
  void TearDown() override {
    emu.reset();
    ::unsetenv("VREL2_USB_DIR");
  }

  // libpocklet's list once the firmware is on the bus.
  int wait_for_listing(pocklet_handheld*** list) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const int n = pocklet_handheld_create_all(list);
      if (n > 0 || std::chrono::steady_clock::now() > end) return n;
      pocklet_handheld_destroy_all(*list);
      *list = nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
};

TEST_F(EndToEnd, LibpockletListsIdentifiesReadsAndWrites) {
  pocklet_handheld** list = nullptr;
  ASSERT_EQ(wait_for_listing(&list), 1);
  pocklet_handheld* h = list[0];
  EXPECT_EQ(pocklet_handheld_is_handheld(h), 1);

  std::vector<std::uint8_t> page(4096);
  ASSERT_GE(pocklet_handheld_read_page(h, 511, page.data(), page.size()), 4096);  // the transfer, prefix included
  EXPECT_EQ(page[2468], 9);  // version 1.9
  EXPECT_EQ(page[2469], 1);
  EXPECT_EQ(page[2472], 0);  // Brae

  std::vector<std::uint8_t> pattern(4096);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 13 + 5);
  ASSERT_EQ(pocklet_handheld_write_page(h, 300, pattern.data(), pattern.size()), 4096);
  std::vector<std::uint8_t> back(4096);
  ASSERT_GE(pocklet_handheld_read_page(h, 300, back.data(), back.size()), 4096);
  EXPECT_EQ(back, pattern);
  pocklet_handheld_destroy_all(list);

  // The written page is in the machine's flash, as the final save shows.
  emu->thread.stop();
  std::ifstream in(temp.path() / "save" / "flash.bin", std::ios::binary);
  std::vector<std::uint8_t> flash{std::istreambuf_iterator<char>(in), {}};
  ASSERT_EQ(flash.size(), kFlashSize);
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), flash.begin() + 300 * 4096));
}

// An idle handheld (the firmware waits for an interrupt between requests) answers at once: a
// page read, about 80 transfers of at least 2 ms of machine time each, comes back in well
// under two seconds of real time even on a loaded machine.
TEST_F(EndToEnd, AnIdleHandheldAnswersAPageReadPromptly) {
  pocklet_handheld** list = nullptr;
  ASSERT_EQ(wait_for_listing(&list), 1);
  pocklet_handheld* h = list[0];
  std::vector<std::uint8_t> page(4096);
  ASSERT_GE(pocklet_handheld_read_page(h, 8, page.data(), page.size()), 4096);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_GE(pocklet_handheld_read_page(h, 511, page.data(), page.size()), 4096);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(page[2472], 0);  // Brae
  EXPECT_LT(took, std::chrono::seconds(2)) << std::chrono::duration<double>(took).count() << " s";
  pocklet_handheld_destroy_all(list);
}

TEST_F(EndToEnd, DeviceBackendAndCharacterRecord) {
  pocklet_handheld** list = nullptr;
  ASSERT_EQ(wait_for_listing(&list), 1);
  pocklet_handheld_destroy_all(list);

  // In process.
  {
    auto backend = pocklet_device::DeviceBackend::open_in_process();
    ASSERT_TRUE(backend);
    pocklet_flash::FlashCache cache(std::move(*backend));
    auto record = pocklet_flash::character_read_from_cache(cache);
    ASSERT_TRUE(record) << pocklet_flash::character_error_message(record.error());
    EXPECT_EQ(pocklet_flash::record_unit_id(*record), 0);
    EXPECT_EQ(pocklet_flash::record_firmware_version(*record), (pocklet_flash::FirmwareVersion{1, 9}));
  }

  // Through the helper daemon, which finds the endpoint with the same folder.
  const auto sock = temp.path() / "helper.sock";
  const auto token_file = temp.path() / "token";
  std::vector<std::uint8_t> token(32);
  std::iota(token.begin(), token.end(), std::uint8_t{0x21});
  std::ofstream(token_file, std::ios::binary).write(reinterpret_cast<const char*>(token.data()), 32);
  platform::SpawnOptions options;
  options.extra_env = {"VREL2_USB_DIR=" + usb_folder.string()};
  auto child = platform::spawn({test_paths::value("POCKLET_DEVICE_HELPER_PATH"), "--serve", sock.string(), "--token-file", token_file.string()},
                               options);
  ASSERT_TRUE(child);
  // The helper accepts one connection: keep the first that succeeds.
  platform::UniqueFd fd;
  ASSERT_TRUE(eventually([&] {
    platform::UniqueFd attempt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
    if (::connect(attempt.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
    fd = std::move(attempt);
    return true;
  }));
  auto connection = pocklet_device::helper_hello(std::move(fd), std::move(*child), token);
  ASSERT_TRUE(connection);
  auto backend = pocklet_device::open_through_helper(std::move(*connection));
  ASSERT_TRUE(backend);
  pocklet_flash::FlashCache cache(std::move(*backend));
  auto record = pocklet_flash::character_read_from_cache(cache);
  ASSERT_TRUE(record) << pocklet_flash::character_error_message(record.error());
  EXPECT_EQ(pocklet_flash::record_unit_id(*record), 0);
  EXPECT_EQ(pocklet_flash::record_firmware_version(*record), (pocklet_flash::FirmwareVersion{1, 9}));
}

}  // namespace
}  // namespace core::test
