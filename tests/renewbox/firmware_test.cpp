// The firmware knowledge: patch level from page 8, the minimal patch, the built-in images, the
// firmware file check on real files, and one page write through the backend's forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "fake-helper-peer/fake_helper_peer.hpp"
#include "renewbox/firmware.hpp"
#include "renewbox/page_write.hpp"
#include "renewbox/session.hpp"
#include "scratch/scratch.hpp"

namespace {

using namespace renewbox;
using namespace renewbox::firmware;
using pocklet_device::Page;
using ::testing::ElementsAre;

std::vector<std::uint8_t> dump_with(const std::array<int, 3>& release_of_page) {
  // 0: 1.09.03, 1: 1.09.04, 2: neither.
  std::vector<std::uint8_t> dump(kFlashImageSize, 0xFF);
  for (std::size_t i = 0; i < 3; ++i) {
    Page page{};
    if (release_of_page[i] == 0) page = pages_1_09_03()[i];
    if (release_of_page[i] == 1) page = pages_1_09_04()[i];
    std::copy(page.begin(), page.end(), dump.begin() + kPatchPageNumbers[i] * 4096);
  }
  return dump;
}

TEST(Firmware, OnlyPage8DecidesThePatchLevel) {
  const auto image = *builtin_firmware_image(0);
  EXPECT_EQ(detect_patch_level(firmware_image_page(image, 8)), PatchLevel::V1_09_04);
  EXPECT_EQ(detect_patch_level(pages_1_09_03()[0]), PatchLevel::V1_09_03);
  EXPECT_EQ(detect_patch_level(pages_1_09_03()[1]), PatchLevel::Other) << "page 12 is not page 8";
  EXPECT_EQ(detect_patch_level(Page{}), PatchLevel::Other);
  EXPECT_NE(pages_1_09_03()[0], pages_1_09_04()[0]);
}

TEST(Firmware, MinimalPatchListsOnlyPagesStillOn1_09_03) {
  auto pages_of = [](const std::optional<std::vector<PatchPage>>& plan) {
    std::vector<std::uint16_t> out;
    for (const auto& p : *plan) out.push_back(p.page);
    return out;
  };
  const auto all = minimal_patch(dump_with({0, 0, 0}));
  ASSERT_TRUE(all);
  EXPECT_THAT(pages_of(all), ElementsAre(8, 12, 15));
  EXPECT_EQ(all->front().data, &pages_1_09_04()[0]) << "a reference, not a copy";
  EXPECT_THAT(pages_of(minimal_patch(dump_with({0, 0, 1}))), ElementsAre(8, 12));
  EXPECT_THAT(pages_of(minimal_patch(dump_with({1, 1, 1}))), ElementsAre());
  EXPECT_FALSE(minimal_patch(dump_with({0, 2, 0}))) << "page 12 holds neither release";
  EXPECT_FALSE(minimal_patch(std::vector<std::uint8_t>(65'535)));
}

TEST(Firmware, BuiltinImagesForCharacters0To6Only) {
  for (std::uint8_t c = 0; c < 7; ++c) {
    const auto image = builtin_firmware_image(c);
    ASSERT_TRUE(image) << int(c);
    ASSERT_EQ(image->size(), kFlashImageSize);
    EXPECT_EQ((*image)[511 * 4096 + 2472], c);
    EXPECT_EQ((*image)[511 * 4096 + 2468], 9);
    EXPECT_EQ((*image)[511 * 4096 + 2469], 1);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(firmware_image_page(*image, kPatchPageNumbers[i]), pages_1_09_04()[i]);
  }
  EXPECT_FALSE(builtin_firmware_image(7));
  EXPECT_TRUE(page0_is_stand_in(firmware_image_page(*builtin_firmware_image(0), 0)));
  EXPECT_FALSE(page0_is_stand_in(Page{}));
}

TEST(Firmware, LoadFirmwareFileChecksTheSizeAndReportsReadErrors) {
  pocklet_test::ScratchDir scratch("rbx");
  struct Row {
    std::uint64_t size;
    const char* text;
  };
  for (const Row& row : {Row{0, "this file is 0 bytes"}, Row{2'097'151, "this file is 2097151 bytes"},
                         Row{2'097'153, "this file is 2097153 bytes"}}) {
    const auto path = scratch.path() / ("f" + std::to_string(row.size));
    std::ofstream(path, std::ios::binary) << std::string(row.size, 'x');
    const auto loaded = load_firmware_file(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, ReflashError::Kind::NotAFlashImage);
    EXPECT_EQ(loaded.error().length, row.size);
    EXPECT_EQ(reflash_error_text(loaded.error()),
              std::string("The selected file is not a Pocklet flash image.\n\nA flash image is exactly 2097152 bytes; ") +
                  row.text + ".");
  }
  const auto missing = load_firmware_file(scratch.path() / "missing.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ReflashError::Kind::FileRead);
  EXPECT_EQ(reflash_error_text(missing.error()),
            "The firmware file could not be read.\n\nNo such file or directory");
  const auto folder = load_firmware_file(scratch.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(reflash_error_text(folder.error()), "The firmware file could not be read.\n\nIs a directory");

  // Anything but a regular file is refused unread, with no length it does not have: a device
  // that never ends and a pipe without a writer alike, at once.
  const auto fifo = scratch.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& odd : {std::filesystem::path("/dev/zero"), fifo}) {
    const auto refused = load_firmware_file(odd);
    ASSERT_FALSE(refused) << odd;
    EXPECT_EQ(refused.error().kind, ReflashError::Kind::FileRead) << odd;
    EXPECT_EQ(reflash_error_text(refused.error()), "The firmware file could not be read.\n\nNot a regular file") << odd;
  }

  std::vector<std::uint8_t> bytes(kFlashImageSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i ^ (i >> 12));
  const auto good = scratch.path() / "good.bin";
  std::ofstream(good, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto loaded = load_firmware_file(good);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, bytes);
}

TEST(PageWrite, MockAndHelperFormsAndTheErrorTexts) {
  auto mock = mock_handheld();
  Page first{}, second{};
  first.fill(1);
  second.fill(2);
  ASSERT_TRUE(backend_write_page(mock, 3, first));
  ASSERT_TRUE(backend_write_page(mock, 3, second));
  EXPECT_EQ(mock.mock_pages()->read(3), second);
  EXPECT_EQ(mock.mock_pages()->read(4), Page{}) << "a page never written reads as zeros";
  const auto beyond = backend_write_page(mock, 512, first);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(page_access_error_display(beyond.error()), "invalid page index");
  EXPECT_EQ(mock.mock_pages()->pages.count(512), 0u);
  EXPECT_EQ(page_access_error_display(pocklet_device::PageAccessError::device(-1)), "USB operation failed (code -1)");

  // Through the helper there is no local page check: the helper's answer decides.
  pocklet_test::FakeHelperPeer peer({});
  auto helper = peer.backend();
  peer.fail_writes(1, pocklet_device::PageError::bad_page());
  const auto refused = backend_write_page(helper, 512, first);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, pocklet_device::PageAccessError::Kind::InvalidPageIndex);
  EXPECT_THAT(peer.writes(), ElementsAre(512));
  peer.fail_writes(1, pocklet_device::PageError::library(-9));
  EXPECT_EQ(page_access_error_display(backend_write_page(helper, 7, first).error()), "USB operation failed (code -9)");
  ASSERT_TRUE(backend_write_page(helper, 7, first));
  EXPECT_EQ(peer.page(7), first);
}

}  // namespace
