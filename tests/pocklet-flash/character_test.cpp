#include "pocklet-flash/character.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "common/le.hpp"
#include "fake-helper-peer/fake_helper_peer.hpp"

namespace {

using pocklet_test::FakeHelperPeer;
using pocklet_test::FlashImage;
using pocklet_device::Page;
using pocklet_flash::CharacterError;
using pocklet_flash::CharacterRecord;
using pocklet_flash::FlashCache;
using Pages = std::vector<std::uint16_t>;
using Kind = CharacterError::Kind;

// A small handheld built byte by byte: firmware 1.9, character 3, a recognisable state, and a
// directory with two plain entries, a hidden (0x07) one and two collections.
struct Fixture {
  FlashImage image;

  Fixture() {
    Page& header = image[511];
    for (std::size_t i = 2400; i < 4096; ++i) header[i] = static_cast<std::uint8_t>(i * 7);
    header[2468] = 0x09;
    header[2469] = 0x01;
    header[2472] = 3;
    // Entry 0: plain, type 0x10, count 5, key 0x10051234; byte 4: "holds items" and another flag.
    set_entry(0, {0x10, 0x05, 0x12, 0x34, 0x81, 0, 0, 0});
    // Entry 1: plain type 0x07 with count 3: in the count table, not in the key table.
    set_entry(1, {0x07, 0x03, 0x00, 0x42, 0x01, 0, 0, 0});
    // Entry 2: collection 0x04 on page 100; locator 0x2F80: counts at page 102, 0xF80..0xFFF.
    set_entry(2, {0x04, 0x00, 0x20, 0x00, 0, 0, 0, 100});
    image[100][144] = 0x80;
    image[100][145] = 0x2F;
    Page& counts = image[102];
    counts[0xF80 + 0] = 0x00;  // no item
    counts[0xF80 + 1] = 0xFF;  // no item
    counts[0xF80 + 2] = 0xFE;  // 254
    counts[0xF80 + 5] = 7;
    counts[0xFFF] = 1;         // j = 127, the last byte on the page
    counts[0xF7F] = 9;         // before the collection: not read
    // Entry 3: collection 0x19 on page 200, locator 0x0200: counts on page 200 from 512.
    set_entry(3, {0x19, 0x00, 0x30, 0x00, 0, 0, 0, 200});
    image[200][144] = 0x00;
    image[200][145] = 0x02;
    image[200][512] = 2;
    // Entry 4: plain, type 0x21, no count yet (empty item); byte 4 has another flag only.
    set_entry(4, {0x21, 0x00, 0x00, 0x09, 0x40, 0, 0, 0});
  }

  void set_entry(std::size_t index, std::initializer_list<std::uint8_t> bytes) {
    std::size_t k = 0;
    for (std::uint8_t b : bytes) image[511][index * 12 + k++] = b;
  }
};

void put_le32(CharacterRecord& record, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) record[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The record the fixture must give, laid out by hand.
CharacterRecord expected_fixture_record(const Fixture& fixture) {
  CharacterRecord record{};
  std::memcpy(record.data(), fixture.image.at(511).data() + 2400, 1696);
  const std::pair<std::uint32_t, std::uint32_t> counts[] = {
      {0x10001234, 5}, {0x07000042, 3}, {0x04002002, 254}, {0x04002005, 7}, {0x0400207F, 1}, {0x19003000, 2},
  };
  record[1696] = 6;
  for (std::size_t i = 0; i < 6; ++i) {
    put_le32(record, 1704 + 8 * i, counts[i].first);
    put_le32(record, 1708 + 8 * i, counts[i].second);
  }
  // Key table: entry 0's key, entry 4's key, then one zero key per empty entry (zero bytes).
  const std::uint8_t first_key[8] = {0x34, 0x00, 0x00, 0x10, 0, 0, 0, 0};
  const std::uint8_t second_key[8] = {0x09, 0x00, 0x00, 0x21, 0, 0, 0, 0};
  std::memcpy(record.data() + 3304, first_key, 8);
  std::memcpy(record.data() + 3312, second_key, 8);
  return record;
}

TEST(CharacterRecord, ReadFromAFixtureHandheld) {
  Fixture fixture;
  FakeHelperPeer peer(fixture.image);
  FlashCache cache(peer.backend());
  auto record = pocklet_flash::character_read_from_cache(cache);
  ASSERT_TRUE(record) << pocklet_flash::character_error_message(record.error());
  const CharacterRecord expected = expected_fixture_record(fixture);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ((*record)[i], expected[i]) << "record byte " << i;
  }
  EXPECT_EQ(pocklet_flash::record_unit_id(*record), 3);
  EXPECT_EQ(pocklet_flash::record_firmware_version(*record), (pocklet_flash::FirmwareVersion{1, 9}));
  // Only the header page and the collection pages were read, each once.
  EXPECT_EQ(peer.reads(), (Pages{511, 100, 102, 200}));
  EXPECT_EQ(cache.collect_dirty_pages(), Pages{});
}

TEST(CharacterRecord, ReadRefusals) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"firmware 1.8", [](Fixture& f) { f.image[511][2468] = 0x08; }, Kind::UnsupportedFirmware,
       "unsupported firmware version 1.8"},
      {"firmware 2.0",
       [](Fixture& f) {
         f.image[511][2468] = 0x00;
         f.image[511][2469] = 0x02;
       },
       Kind::UnsupportedFirmware, "unsupported firmware version 2.0"},
      {"firmware 0.9", [](Fixture& f) { f.image[511][2469] = 0x00; }, Kind::UnsupportedFirmware,
       "unsupported firmware version 0.9"},
      {"unit id 8", [](Fixture& f) { f.image[511][2472] = 8; }, Kind::InvalidUnitId, "invalid unit id: 8"},
      {"collection on page 600",
       [](Fixture& f) {
         f.image[511][2 * 12 + 6] = 600 >> 8;
         f.image[511][2 * 12 + 7] = 600 & 0xFF;
       },
       Kind::Flash, "flash error"},
      {"collection delta past the last page",
       [](Fixture& f) {
         f.image[511][2 * 12 + 6] = 510 >> 8;
         f.image[511][2 * 12 + 7] = 510 & 0xFF;
         f.image[510][144] = 0x00;
         f.image[510][145] = 0x20;  // page 510 + 2
       },
       Kind::Flash, "flash error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    c.change(fixture);
    FlashCache cache(pocklet_device::DeviceBackend(pocklet_device::MockPages{fixture.image}));
    auto record = pocklet_flash::character_read_from_cache(cache);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().kind, c.kind);
    EXPECT_EQ(pocklet_flash::character_error_message(record.error()), c.text);
  }

  // Firmware 1.255 is still a 1.x firmware.
  Fixture newest;
  newest.image[511][2468] = 0xFF;
  FlashCache cache(pocklet_device::DeviceBackend(pocklet_device::MockPages{newest.image}));
  EXPECT_TRUE(pocklet_flash::character_read_from_cache(cache));
}

TEST(CharacterRecord, DeviceFailureWhileReadingIsAFlashError) {
  Fixture fixture;
  FakeHelperPeer peer(fixture.image);
  FlashCache cache(peer.backend());
  ASSERT_TRUE(cache.read_byte(511, 0));
  peer.fail_reads(1, pocklet_device::PageError::library(-3));  // page 100, the first collection
  auto record = pocklet_flash::character_read_from_cache(cache);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().kind, Kind::Flash);
  EXPECT_EQ(record.error().cache.kind, pocklet_flash::CacheError::Kind::Access);
}

TEST(CharacterRecord, EmptyAndOverfullDirectories) {
  // All-zero directory: no counts, and 200 zero keys, which are zero bytes.
  FlashImage empty;
  empty[511][2468] = 0x09;
  empty[511][2469] = 0x01;
  {
    FlashCache cache(pocklet_device::DeviceBackend(pocklet_device::MockPages{empty}));
    auto record = pocklet_flash::character_read_from_cache(cache).value();
    for (std::size_t i = 1696; i < record.size(); ++i) ASSERT_EQ(record[i], 0) << i;
  }

  // A full collection (256 items) plus two plain counts: 258 pairs, count byte 255, the first
  // 200 pairs in the table.
  FlashImage full = empty;
  full[511][0] = 0x1B;
  full[511][2] = 0x55;
  full[511][7] = 50;  // page 50, locator 0: counts at 0..255 of page 50
  for (std::size_t j = 0; j < 256; ++j) full[50][j] = static_cast<std::uint8_t>(1 + j % 254);
  full[50][144] = 0;
  full[50][145] = 0;
  // The locator bytes are counts 144 and 145 too: both zero, so 254 items from the collection.
  full[511][12] = 0x10;
  full[511][13] = 1;
  full[511][24] = 0x11;
  full[511][25] = 2;
  full[511][36] = 0x12;
  full[511][37] = 3;
  FlashCache cache(pocklet_device::DeviceBackend(pocklet_device::MockPages{full}));
  auto record = pocklet_flash::character_read_from_cache(cache).value();
  EXPECT_EQ(record[1696], 255);  // 257 pairs
  // Table entries 0..143 are collection bytes 0..143; 144 and 145 (the locator) hold no item,
  // so entry 199 is collection byte 201 (key 0x1B0055C9, count 202) and the plain counts are cut.
  EXPECT_EQ(common::load_le32(record.data() + 1704 + 8 * 199), 0x1B0055C9u);
  EXPECT_EQ(common::load_le32(record.data() + 1708 + 8 * 199), 202u);
}

struct WriteBack {
  Fixture fixture;
  FakeHelperPeer peer{fixture.image};
  FlashCache cache{peer.backend()};
  CharacterRecord record = pocklet_flash::character_read_from_cache(cache).value();
};

TEST(CharacterRecord, WritingBackTheSameRecordCommitsNothing) {
  WriteBack run;
  ASSERT_TRUE(pocklet_flash::character_write_to_cache(run.cache, run.record));
  EXPECT_EQ(run.cache.collect_dirty_pages(), Pages{});
  EXPECT_EQ(run.peer.writes(), Pages{});
}

TEST(CharacterRecord, WritingBackChangedCountsAndState) {
  WriteBack run;
  CharacterRecord changed = run.record;
  changed[10] ^= 0xFF;                              // state byte -> header page 2410
  put_le32(changed, 1708 + 8 * 0, 9);               // entry 0: 5 -> 9
  put_le32(changed, 1708 + 8 * 3, 12);              // collection item 0x04002005: 7 -> 12
  put_le32(changed, 1708 + 8 * 5, 0);               // count 0: the item stays as it is
  put_le32(changed, 1704 + 8 * 6, 0x21000009);      // empty entry 4 gets a count ...
  put_le32(changed, 1708 + 8 * 6, 4);
  changed[1696] = 7;
  put_le32(changed, 1704 + 8 * 7, 0x04002003);      // ... but a pair past the count byte is unused
  put_le32(changed, 1708 + 8 * 7, 99);

  ASSERT_TRUE(pocklet_flash::character_write_to_cache(run.cache, changed));
  EXPECT_EQ(run.cache.collect_dirty_pages(), (Pages{102, 511}));
  for (std::uint16_t page : run.cache.collect_dirty_pages()) ASSERT_TRUE(run.cache.commit_page(page));
  EXPECT_EQ(run.peer.writes(), (Pages{102, 511}));

  const Page header = run.peer.page(511);
  EXPECT_EQ(header[2410], changed[10]);
  EXPECT_EQ(header[1], 9);
  EXPECT_EQ(header[4], 0x81);
  EXPECT_EQ(header[4 * 12 + 1], 4);
  EXPECT_EQ(header[4 * 12 + 4], 0x41);  // bit 0 set, the other flag kept
  EXPECT_EQ(header[1 * 12 + 1], 3);  // hidden entry untouched
  const Page counts = run.peer.page(102);
  EXPECT_EQ(counts[0xF85], 12);
  EXPECT_EQ(counts[0xF83], 0);      // no pair for j = 3 was used
  EXPECT_EQ(run.peer.page(200)[512], 2);

  // Read again: the new counts come back.
  FlashCache again(pocklet_device::DeviceBackend(pocklet_device::MockPages{FlashImage{
      {511, run.peer.page(511)}, {100, run.peer.page(100)}, {102, run.peer.page(102)}, {200, run.peer.page(200)}}}));
  auto reread = pocklet_flash::character_read_from_cache(again).value();
  EXPECT_EQ(common::load_le32(reread.data() + 1708), 9u);
}

// A downloaded record is checked against the handheld before any byte is written.
TEST(CharacterRecord, RefusedWriteBacksWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(CharacterRecord&, Fixture&)> change;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"another character", [](CharacterRecord& r, Fixture&) { r[72] = 5; }, Kind::UnitIdMismatch,
       "record is for character 5 but the handheld holds character 3"},
      {"another firmware", [](CharacterRecord& r, Fixture&) { r[68] = 0x0A; }, Kind::FirmwareMismatch,
       "record was made for firmware 1.10 but the handheld runs 1.9"},
      {"collection count 255 (means no item)",
       [](CharacterRecord& r, Fixture&) {
         r[10] ^= 1;
         put_le32(r, 1708 + 8 * 3, 255);
       },
       Kind::CountOutOfRange, "item 0x04002005 count 255 does not fit"},
      {"plain count 256 (would store 0)", [](CharacterRecord& r, Fixture&) { put_le32(r, 1708, 256); },
       Kind::CountOutOfRange, "item 0x10001234 count 256 does not fit"},
      {"collection over the header's version bytes",
       [](CharacterRecord& r, Fixture& f) {
         // Entry 5: a collection on page 511 whose locator (bytes 144..145, i.e. entry 12's
         // first two bytes) is 0x09A0: counts from 2464, so j = 4 is the firmware minor.
         f.set_entry(5, {0x1A, 0x00, 0x40, 0x00, 0, 0, 0x01, 0xFF});
         f.set_entry(12, {0xA0, 0x09});
         r[1696] = 1;
         put_le32(r, 1704, 0x1A004004);
         put_le32(r, 1708, 3);
       },
       Kind::ProtectedBytes, "record would change the firmware version or character number"},
      {"collection page past the flash",
       [](CharacterRecord&, Fixture& f) { f.set_entry(3, {0x19, 0x00, 0x30, 0x00, 0, 0, 0x02, 0x58}); },
       Kind::Flash, "flash error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    CharacterRecord record = expected_fixture_record(fixture);
    c.change(record, fixture);
    FakeHelperPeer peer(fixture.image);
    FlashCache cache(peer.backend());
    auto written = pocklet_flash::character_write_to_cache(cache, record);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, c.kind);
    EXPECT_EQ(pocklet_flash::character_error_message(written.error()), c.text);
    EXPECT_EQ(cache.collect_dirty_pages(), Pages{});
    EXPECT_EQ(peer.writes(), Pages{});
  }
}

TEST(CharacterRecord, DeviceFailureDuringWriteBackLeavesTheCacheClean) {
  Fixture fixture;
  FakeHelperPeer peer(fixture.image);
  FlashCache cache(peer.backend());
  CharacterRecord record = expected_fixture_record(fixture);
  record[10] ^= 0xFF;
  ASSERT_TRUE(cache.read_byte(511, 0));
  peer.fail_reads(1, pocklet_device::PageError::library(-9));  // page 100's locator
  auto written = pocklet_flash::character_write_to_cache(cache, record);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, Kind::Flash);
  EXPECT_EQ(cache.collect_dirty_pages(), Pages{});
}

TEST(CharacterRecord, DeviceFailureOnACountPageLeavesTheCacheClean) {
  // Entry 3's counts move to page 201, which only the write-back itself fetches; it fails
  // after page 102 would already have taken its new count.
  Fixture fixture;
  fixture.image[200][145] = 0x12;
  fixture.image[201][512] = 2;
  FakeHelperPeer peer(fixture.image);
  FlashCache cache(peer.backend());
  for (std::uint16_t page : {511, 100, 102, 200}) ASSERT_TRUE(cache.read_byte(page, 0));
  CharacterRecord record = expected_fixture_record(fixture);
  put_le32(record, 1708 + 8 * 3, 12);
  peer.fail_reads(1, pocklet_device::PageError::library(-9));
  auto written = pocklet_flash::character_write_to_cache(cache, record);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, Kind::Flash);
  EXPECT_EQ(peer.reads().back(), 201);
  EXPECT_EQ(cache.collect_dirty_pages(), Pages{});
  EXPECT_EQ(cache.read_byte(102, 0xF85).value(), 7);
}

}  // namespace
