/*
 * Exercises the page cache end to end over a fake helper peer that records each page read and
 * write reaching the device, so a test can prove what was fetched or stored as well as which
 * values came back. Data is loaded on first touch, changed in memory, listed as dirty, and reaches
 * the device only through a commit of that page. Device failures are scripted just before the
 * access meant to hit them. One test runs the same path over the in-memory mock, and the last one
 * needs no cache at all.
 */
#include "pocklet-flash/cache.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

#include "fake-helper-peer/fake_helper_peer.hpp"

namespace {

using pocklet_test::FakeHelperPeer;
using pocklet_test::FlashImage;
using pocklet_device::Page;
using pocklet_device::PageAccessError;
using pocklet_device::PageError;
using pocklet_flash::CacheError;
using pocklet_flash::FlashCache;
using Pages = std::vector<std::uint16_t>;

// Takes the minor number first, in the order the bytes lie in page 511, whereas FirmwareVersion
// takes the major first: (0x09, 0x01) here is {1, 9} there. Page 3 is marked at its first and last
// byte to catch off-by-one offsets. Pages left out of the map read as zeros.
FlashImage image_with_version(std::uint8_t minor, std::uint8_t major) {
  Page header{};
  header[2468] = minor;
  header[2469] = major;
  Page three{};
  three[0] = 0x33;
  three[4095] = 0x3F;
  return {{511, header}, {3, three}};
}

TEST(FlashCache, FetchesEachPageOnceAndOnlyWhenTouched) {
  FakeHelperPeer peer(image_with_version(0x09, 0x01));
  FlashCache cache(peer.backend());

  // Page 512 is refused before the device is asked.
  auto beyond = cache.read_byte(512, 0);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind, CacheError::Kind::InvalidPage);
  EXPECT_EQ(pocklet_flash::cache_error_message(beyond.error()), "invalid page");
  EXPECT_FALSE(cache.write_byte(600, 0, 1));
  EXPECT_EQ(peer.reads(), Pages{});

  // An offset past the page still fetches the page and reads as 0.
  EXPECT_EQ(cache.read_byte(3, 4096).value(), 0);
  EXPECT_EQ(cache.read_byte(3, 0).value(), 0x33);
  EXPECT_EQ(cache.read_byte(3, 4095).value(), 0x3F);
  EXPECT_EQ(cache.read_byte(3, 100000).value(), 0);

  const auto version = cache.firmware_version().value();
  EXPECT_EQ(version, (pocklet_flash::FirmwareVersion{1, 9}));
  EXPECT_EQ(pocklet_flash::firmware_version_text(version), "1.9");
  EXPECT_EQ(cache.read_byte(511, 2469).value(), 0x01);
  // Four reads of page 3 and three header bytes cost one fetch each, listed in order of first
  // touch. The refused pages 512 and 600 never appear.
  EXPECT_EQ(peer.reads(), (Pages{3, 511}));
}

TEST(FlashCache, OnlyChangingWritesMakeAPageDirty) {
  FakeHelperPeer peer(image_with_version(0x09, 0x01));
  FlashCache cache(peer.backend());

  // The same value as stored, and an offset past the page: nothing changes.
  ASSERT_TRUE(cache.write_byte(3, 0, 0x33));
  ASSERT_TRUE(cache.write_byte(3, 4096, 0x77));
  // Page 7 is not in the image, so it holds zeros and storing 0x00 changes nothing.
  ASSERT_TRUE(cache.write_byte(7, 12, 0x00));
  EXPECT_EQ(cache.collect_dirty_pages(), Pages{});
  ASSERT_TRUE(cache.commit_page(3));
  ASSERT_TRUE(cache.commit_page(7));
  EXPECT_EQ(peer.writes(), Pages{});

  ASSERT_TRUE(cache.write_byte(10, 1, 0xA1));
  ASSERT_TRUE(cache.write_byte(10, 4095, 0xA2));
  ASSERT_TRUE(cache.write_byte(2, 0, 0xB1));
  // The list is sorted by page number, not by order of writing: page 10 was changed first.
  EXPECT_EQ(cache.collect_dirty_pages(), (Pages{2, 10}));

  // A change written back to its old value keeps the page dirty: the slot no longer knows
  // what the device holds, and an extra page write is harmless where a lost one is not.
  ASSERT_TRUE(cache.write_byte(2, 0, 0x00));
  EXPECT_EQ(cache.collect_dirty_pages(), (Pages{2, 10}));
}

TEST(FlashCache, CommitsOnePagePerCall) {
  FakeHelperPeer peer(image_with_version(0x09, 0x01));
  FlashCache cache(peer.backend());
  ASSERT_TRUE(cache.write_byte(10, 1, 0xA1));
  ASSERT_TRUE(cache.write_byte(10, 4095, 0xA2));
  ASSERT_TRUE(cache.write_byte(2, 0, 0xB1));

  ASSERT_TRUE(cache.commit_page(10));
  EXPECT_EQ(peer.writes(), Pages{10});
  EXPECT_EQ(cache.collect_dirty_pages(), Pages{2});
  // Both changed bytes must arrive in a single page write, with the rest of the page still zero.
  Page expected{};
  expected[1] = 0xA1;
  expected[4095] = 0xA2;
  EXPECT_EQ(peer.page(10), expected);

  ASSERT_TRUE(cache.commit_page(10));  // clean now: nothing more is written
  ASSERT_TRUE(cache.commit_page(2));
  EXPECT_EQ(peer.writes(), (Pages{10, 2}));
  EXPECT_EQ(cache.collect_dirty_pages(), Pages{});
  EXPECT_EQ(peer.page(2)[0], 0xB1);

  auto beyond = cache.commit_page(512);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind, CacheError::Kind::InvalidPage);
}

TEST(FlashCache, DeviceFailuresAreValuesAndRetried) {
  FakeHelperPeer peer(image_with_version(0x09, 0x01));
  FlashCache cache(peer.backend());

  struct ReadFailure {
    PageError answer;
    PageAccessError expected;
  };
  // A library code passes through unchanged, a handheld that is not open becomes device code -1,
  // and a bad page becomes an invalid index. The last still counts as an access error with the
  // text "device I/O", unlike the cache's own refusal of page 512.
  const ReadFailure read_failures[] = {
      {PageError::library(-7), PageAccessError::device(-7)},
      {PageError::not_open(), PageAccessError::device(-1)},
      {PageError::bad_page(), PageAccessError::invalid_page_index()},
  };
  for (const auto& failure : read_failures) {
    peer.fail_reads(1, failure.answer);
    auto read = cache.read_byte(3, 0);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), CacheError::from_access(failure.expected));
    EXPECT_EQ(pocklet_flash::cache_error_message(read.error()), "device I/O");
  }
  // The failed fetches left the slot unloaded, so this access fetches again and succeeds.
  EXPECT_EQ(cache.read_byte(3, 0).value(), 0x33);
  // Three failed fetches plus the one that succeeded; the peer records a request even when it
  // answers with an error.
  EXPECT_EQ(peer.reads(), (Pages{3, 3, 3, 3}));

  // A failed write-time fetch leaves nothing dirty.
  peer.fail_reads(1, PageError::library(-2));
  EXPECT_FALSE(cache.write_byte(20, 0, 1));
  EXPECT_EQ(cache.collect_dirty_pages(), Pages{});

  // A failed commit keeps the page dirty; committing again retries the write.
  ASSERT_TRUE(cache.write_byte(3, 5, 0x55));
  peer.fail_writes(1, PageError::library(-5));
  auto commit = cache.commit_page(3);
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error(), CacheError::from_access(PageAccessError::device(-5)));
  EXPECT_EQ(cache.collect_dirty_pages(), Pages{3});
  ASSERT_TRUE(cache.commit_page(3));
  // The failed attempt and the retry are both recorded, but only the retry changed the peer's
  // page.
  EXPECT_EQ(peer.writes(), (Pages{3, 3}));
  EXPECT_EQ(peer.page(3)[5], 0x55);
  EXPECT_EQ(cache.collect_dirty_pages(), Pages{});
}

TEST(FlashCache, WorksOverTheMockHandheld) {
  FlashCache cache(pocklet_device::DeviceBackend::mock());
  EXPECT_EQ(cache.firmware_version().value(), (pocklet_flash::FirmwareVersion{1, 9}));
  EXPECT_EQ(cache.read_byte(7, 0).value(), 0);
  ASSERT_TRUE(cache.write_byte(7, 9, 0x99));
  ASSERT_TRUE(cache.commit_page(7));
  cache.backend().finish();
  // Fatal on null, because the next line dereferences the pointer.
  ASSERT_NE(cache.backend().mock_pages(), nullptr);
  EXPECT_EQ(cache.backend().mock_pages()->read(7)[9], 0x99);
}

TEST(FlashCache, LogTexts) {
  // The index prints as uppercase hex without padding, so 511 gives 0x1FF, while version parts
  // print as plain decimal.
  EXPECT_EQ(fmt::format("{}", pocklet_flash::PageIndex{511}), "PageIndex(0x1FF)");
  EXPECT_EQ(fmt::format("{}", pocklet_flash::PageIndex{0}), "PageIndex(0x0)");
  EXPECT_EQ(pocklet_flash::firmware_version_text({2, 0}), "2.0");
  EXPECT_EQ(pocklet_flash::firmware_version_text({1, 255}), "1.255");
}

}  // namespace
