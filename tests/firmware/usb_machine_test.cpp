// The stand-in firmware as a USB mass-storage device on the machine's USB block: the
// identification sector, page reads and writes of the page protocol from and into its own
// flash (code pages included), and what it refuses.

#include <gtest/gtest.h>

#include <string>

#include "usb_host.hpp"

namespace firmware_images::test {
namespace {

Bytes image_page(std::span<const std::uint8_t> flash, std::size_t page) {
  return Bytes(flash.begin() + static_cast<std::ptrdiff_t>(page * kPageSize),
               flash.begin() + static_cast<std::ptrdiff_t>((page + 1) * kPageSize));
}

Bytes patterned_page(std::uint8_t seed) {
  Bytes page(kPageSize);
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 256);
  page[0] = 0xFF;  // an erased value among the programmed ones
  return page;
}

// A machine booted into PC-connection mode, with its cable plugged.
struct PcMode {
  Bytes image;
  Handheld handheld;
  UsbHost host;
  explicit PcMode(std::string_view character = "Brae", std::string_view version = "1.09.03")
      : image(*built_in_image(character, version)), handheld(boot(image, /*boot_to_pc=*/true)), host(handheld) {
    handheld.run_ms(50);
  }
};

TEST(StandInUsb, AnswersIdentificationFromItsOwnFlash) {
  PcMode pc("Vollarn", "1.09.03");
  EXPECT_EQ(pc.handheld.machine->soc().register_read(0x70) & 0x84, 0x84) << "attached";
  const auto sector = pc.host.read_sectors(0, 512);
  ASSERT_TRUE(sector.has_value()) << sector.error();
  ASSERT_EQ(sector->size(), 512u);
  EXPECT_EQ(std::string(sector->begin() + 43, sector->begin() + 51), "SITRONIX");
  EXPECT_EQ(std::string(sector->begin() + 51, sector->begin() + 53), "TM");
  EXPECT_TRUE(std::equal(sector->begin(), sector->end(), pc.image.begin()));
  EXPECT_EQ(std::string(sector->begin() + kFlashMarkerOffset, sector->begin() + kFlashMarkerOffset + 32),
            kStandInMarker);
}

TEST(StandInUsb, ReadsPagesThroughThePageProtocol) {
  PcMode pc("Garno", "1.09.03");
  for (const std::uint32_t page : {511u, 8u, 0u}) {
    SCOPED_TRACE(page);
    const auto data = pc.host.read_page(page);
    ASSERT_TRUE(data.has_value()) << data.error();
    EXPECT_EQ(*data, image_page(pc.image, page));
    EXPECT_EQ(pc.host.last_page_header(), (Bytes{0, 0, static_cast<std::uint8_t>(page >> 8), static_cast<std::uint8_t>(page)}));
  }
}

TEST(StandInUsb, WritesPagesIntoItsFlashAndKeepsRunning) {
  PcMode pc("Zell", "1.09.03");
  struct Case {
    std::uint32_t page;
    Bytes data;
  };
  Bytes header = image_page(pc.image, kHeaderPage);
  header[1] = 9;  // the count of the first directory entry, as a character write-back does
  const Case cases[] = {{300, patterned_page(1)}, {kHeaderPage, header}, {0x1FF - 256, patterned_page(2)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const auto status = pc.host.write_page(c.page, c.data);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(image_page(pc.handheld.machine->flash_contents(), c.page), c.data);
    const auto back = pc.host.read_page(c.page);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.data);
  }
  // Nothing else of the flash changed.
  const auto flash = pc.handheld.machine->flash_contents();
  for (std::size_t p = 0; p < 512; ++p) {
    if (p == 300 || p == kHeaderPage || p == 0x1FF - 256) continue;
    ASSERT_EQ(image_page(flash, p), image_page(pc.image, p)) << "page " << p;
  }
  // The clock still runs after the programming.
  const core::LcdFrame before = pc.handheld.frame();
  pc.handheld.run_ms(1100);
  EXPECT_NE(pc.handheld.frame(), before);
}

TEST(StandInUsb, RewritesItsOwnCodePagesToTheNextRelease) {
  PcMode pc("Jub", "1.09.03");
  for (const std::uint16_t page : kReleasePages) {
    const auto data = release_page(kUpdaterVersion, page);
    ASSERT_TRUE(data.has_value());
    const auto status = pc.host.write_page(page, Bytes(data->begin(), data->end()));
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(*status, 0);
  }
  // Still answering from the rewritten code.
  const auto sector = pc.host.read_sectors(0, 512);
  ASSERT_TRUE(sector.has_value()) << sector.error();
  // The patched flash is the updater's image and boots to the same screen.
  const auto patched = pc.handheld.machine->flash_copy();
  const auto updater = *built_in_image("Jub", kUpdaterVersion);
  EXPECT_TRUE(patched == updater);
  Handheld rebooted = boot(patched);
  Handheld fresh = boot(updater);
  rebooted.run_ms(100);
  fresh.run_ms(100);
  EXPECT_EQ(rebooted.frame(), fresh.frame());
}

TEST(StandInUsb, RefusesWritesOutsideThePageProtocol) {
  PcMode pc("Thumble", "1.09.03");
  const Bytes sector(512, 0x00);
  // A plain sector write, page data without a write command, and a page past the flash.
  auto plain = pc.host.write_sectors(3, sector);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(*plain, 1);
  ASSERT_TRUE(pc.host.send_block({0x80}).has_value());
  auto unasked = pc.host.write_sectors(51, patterned_page(3));
  ASSERT_TRUE(unasked.has_value()) << unasked.error();
  EXPECT_EQ(*unasked, 1);
  auto past_end = pc.host.write_page(512, patterned_page(4));
  ASSERT_TRUE(past_end.has_value()) << past_end.error();
  EXPECT_EQ(*past_end, 1);
  const auto flash = pc.handheld.machine->flash_contents();
  EXPECT_TRUE(std::equal(flash.begin(), flash.end(), pc.image.begin())) << "the flash is unchanged";
  // The device still serves pages afterwards.
  const auto data = pc.host.read_page(511);
  ASSERT_TRUE(data.has_value()) << data.error();
  EXPECT_EQ(*data, image_page(pc.image, 511));
}

TEST(StandInUsb, StaysOffTheBusWithoutTheBootHold) {
  const Bytes image = *built_in_image("Oriela", "1.09.03");
  Handheld h = boot(image);
  UsbHost host(h);
  h.run_ms(50);
  const auto reply = host.transfer(1, core::UsbToken::Out, Bytes(31, 0));
  EXPECT_EQ(reply.kind, core::UsbReplyKind::Detached);
}

}  // namespace
}  // namespace firmware_images::test

namespace firmware_images::test {
namespace {

TEST(StandInUsb, AnswersTheMassStorageClassRequestsOnTheControlEndpoint) {
  PcMode pc("Brae", "1.09.03");
  struct Case {
    const char* what;
    Bytes setup;
    core::UsbReply first_in;
  };
  const Case cases[] = {
      {"Get Max LUN", {0xA1, 0xFE, 0, 0, 0, 0, 1, 0}, core::UsbReply::packet({0})},
      {"Bulk-Only Mass Storage Reset", {0x21, 0xFF, 0, 0, 0, 0, 0, 0}, core::UsbReply::packet({})},
      {"a vendor request", {0xC0, 0x01, 0, 0, 0, 0, 8, 0}, core::UsbReply::of(core::UsbReplyKind::Stall)},
      {"a device descriptor", {0x80, 0x06, 0, 1, 0, 0, 18, 0}, core::UsbReply::of(core::UsbReplyKind::Stall)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pc.host.transfer(0, core::UsbToken::Setup, c.setup).kind, core::UsbReplyKind::Ack);
    EXPECT_EQ(pc.host.transfer(0, core::UsbToken::In), c.first_in);
  }
  // The bulk endpoint is unaffected.
  const auto sector = pc.host.read_sectors(0, 512);
  ASSERT_TRUE(sector.has_value()) << sector.error();
}

}  // namespace
}  // namespace firmware_images::test
