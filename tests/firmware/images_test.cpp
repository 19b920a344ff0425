// The built-in images as data: sizes, the stand-in markers, the catalogue lookups, the
// release pages, and the header page read back through the page cache as a character record.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "firmware_images/built_in.hpp"
#include "pocklet-flash/cache.hpp"
#include "pocklet-flash/character.hpp"
#include "test-paths/test_paths.hpp"

namespace firmware_images {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Row {
  std::string character;
  std::string version;
};

// The eleven emulator rows and the updater's seven images.
std::vector<Row> every_built_in_row() {
  std::vector<Row> rows;
  for (const auto& r : emulator_catalogue()) rows.push_back({std::string(r.character), std::string(r.version)});
  for (const auto& c : characters()) {
    if (c.number <= 6) rows.push_back({std::string(c.name), std::string(kUpdaterVersion)});
  }
  return rows;
}

std::span<const std::uint8_t> page(const Bytes& image, std::size_t n) {
  return std::span<const std::uint8_t>(image).subspan(n * kPageSize, kPageSize);
}

pocklet_flash::FlashCache cache_over(const Bytes& image) {
  pocklet_device::MockPages pages;
  for (std::uint16_t p = 0; p < 512; ++p) {
    pocklet_device::Page data;
    std::copy_n(image.begin() + p * kPageSize, kPageSize, data.begin());
    pages.write(p, data);
  }
  return pocklet_flash::FlashCache(pocklet_device::DeviceBackend(std::move(pages)));
}

TEST(BuiltInImages, TheCatalogueHasTheElevenEmulatorRows) {
  const std::vector<CatalogueRow> expected = {
      {"Brae", "1.09.03"},   {"Brae", "2.03.01"}, {"Thumble", "1.09.03"}, {"Zell", "1.09.03"},
      {"Vollarn", "1.09.03"}, {"Vollarn", "2.00.04"}, {"Jub", "1.09.03"}, {"Jub", "2.00.04"},
      {"Garno", "1.09.03"},  {"Oriela", "1.09.03"}, {"Oriela", "2.03.01"},
  };
  const auto rows = emulator_catalogue();
  EXPECT_EQ(std::vector<CatalogueRow>(rows.begin(), rows.end()), expected);
  const std::vector<std::string> names = {"Brae", "Oriela", "Garno", "Zell", "Jub", "Thumble", "Vollarn", "Quenby"};
  ASSERT_EQ(characters().size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(characters()[i].name, names[i]);
    EXPECT_EQ(characters()[i].number, i);
  }
}

TEST(BuiltInImages, EveryImageHasTheFlashSizeTheIdentificationAndTheMarker) {
  for (const Row& row : every_built_in_row()) {
    SCOPED_TRACE(row.character + " " + row.version);
    const auto image = built_in_image(row.character, row.version);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->size(), kFlashSize);
    EXPECT_TRUE(is_stand_in_flash(*image));
    EXPECT_EQ(std::string(image->begin() + 43, image->begin() + 53), "SITRONIXTM");
    EXPECT_EQ(std::string(image->begin() + kFlashMarkerOffset, image->begin() + kFlashMarkerOffset + 32),
              kStandInMarker);
    const std::string name(reinterpret_cast<const char*>(image->data() + kParamsOffset + 8));
    EXPECT_EQ(name, row.character);
    const std::string release(reinterpret_cast<const char*>(image->data() + 8 * kPageSize + kReleaseTextOffset));
    EXPECT_EQ(release, row.version);
  }
}

TEST(BuiltInImages, TheOtpHasItsSizeTheMarkerAndAResetVectorIntoItsWindow) {
  const auto otp = built_in_otp();
  ASSERT_EQ(otp.size(), kOtpSize);
  EXPECT_TRUE(is_stand_in_otp(otp));
  const unsigned reset = otp[0x3FFC] | otp[0x3FFD] << 8;
  EXPECT_GE(reset, 0x4000u);
  EXPECT_LT(reset, 0x7FDAu);
}

TEST(BuiltInImages, HeaderPageReadsAsTheRowsCharacterRecord) {
  for (const Row& row : every_built_in_row()) {
    SCOPED_TRACE(row.character + " " + row.version);
    const auto image = built_in_image(row.character, row.version);
    ASSERT_TRUE(image.has_value());
    const auto character = find_character(row.character);
    ASSERT_TRUE(character.has_value());
    auto cache = cache_over(*image);
    const auto record = pocklet_flash::character_read_from_cache(cache);
    if (row.version.starts_with("2.")) {
      // A second-generation release: the header page states it, and the record reader
      // refuses it as it would on such a handheld.
      ASSERT_FALSE(record.has_value());
      EXPECT_EQ(record.error().kind, pocklet_flash::CharacterError::Kind::UnsupportedFirmware);
      EXPECT_EQ(record.error().version.major, 2);
      EXPECT_EQ(record.error().version.minor, row.version == "2.03.01" ? 3 : 0);
      continue;
    }
    ASSERT_TRUE(record.has_value()) << pocklet_flash::character_error_message(record.error());
    EXPECT_EQ(pocklet_flash::record_unit_id(*record), character->number);
    EXPECT_EQ(pocklet_flash::record_firmware_version(*record), (pocklet_flash::FirmwareVersion{1, 9}));
    // Three plain entries (one of type 0x07) and three collected items.
    EXPECT_EQ((*record)[pocklet_flash::kRecordItemCountOffset], 6);
    auto count_at = [&](std::size_t i) {
      const std::size_t o = pocklet_flash::kRecordCountTableOffset + 8 * i;
      const auto& r = *record;
      return std::pair<std::uint32_t, std::uint32_t>{
          static_cast<std::uint32_t>(r[o] | r[o + 1] << 8 | r[o + 2] << 16 | r[o + 3] << 24),
          static_cast<std::uint32_t>(r[o + 4] | r[o + 5] << 8 | r[o + 6] << 16 | r[o + 7] << 24)};
    };
    EXPECT_EQ(count_at(0), (std::pair<std::uint32_t, std::uint32_t>{0x01000010, 3}));
    EXPECT_EQ(count_at(1), (std::pair<std::uint32_t, std::uint32_t>{0x02000020u + character->number, 1}));
    EXPECT_EQ(count_at(2), (std::pair<std::uint32_t, std::uint32_t>{0x07000030, 2}));
    EXPECT_EQ(count_at(5), (std::pair<std::uint32_t, std::uint32_t>{0x0400010Au + character->number, 4}));
  }
}

TEST(BuiltInImages, LookupsMatchExactlyAndOnlyKnownPairs) {
  const std::vector<Row> absent = {
      {"Zell", "2.03.01"},   // a version Zell has no row for
      {"brae", "1.09.03"},   // names are case-sensitive
      {"Brae", " 1.09.03"},  // versions are not trimmed
      {"Quenby", "1.09.04"}, // the updater has no image for character 7
      {"Quenby", "1.09.03"},
      {"Custom", "1.09.03"},
      {"Brae", "1.09"},
  };
  for (const Row& row : absent) {
    EXPECT_FALSE(built_in_image(row.character, row.version).has_value()) << row.character << " " << row.version;
  }
  EXPECT_FALSE(updater_image(7).has_value());
  EXPECT_FALSE(updater_image(8).has_value());
  EXPECT_EQ(updater_image(0), built_in_image("Brae", "1.09.04"));
  EXPECT_EQ(updater_image(6), built_in_image("Vollarn", "1.09.04"));
}

TEST(BuiltInImages, CompositionIsDeterministicAndPerCharacter) {
  const auto brae = built_in_image("Brae", "1.09.03");
  const auto zell = built_in_image("Zell", "1.09.03");
  ASSERT_TRUE(brae && zell);
  EXPECT_EQ(brae, built_in_image("Brae", "1.09.03"));
  // Characters differ in their identification page, header page and collection only.
  std::set<std::size_t> differing;
  for (std::size_t p = 0; p < 512; ++p) {
    if (!std::ranges::equal(page(*brae, p), page(*zell, p))) differing.insert(p);
  }
  EXPECT_EQ(differing, (std::set<std::size_t>{0, kCollectionPage, kHeaderPage}));
}

TEST(BuiltInImages, ReleasesDifferExactlyInTheReleasePages) {
  const auto old_release = built_in_image("Brae", "1.09.03");
  const auto new_release = built_in_image("Brae", "1.09.04");
  ASSERT_TRUE(old_release && new_release);
  std::set<std::size_t> differing;
  for (std::size_t p = 0; p < 512; ++p) {
    if (!std::ranges::equal(page(*old_release, p), page(*new_release, p))) differing.insert(p);
  }
  // Exactly the pages the updater's patch rewrites.
  EXPECT_EQ(differing, (std::set<std::size_t>{8, 12, 15}));

  for (const std::uint16_t p : kReleasePages) {
    SCOPED_TRACE(p);
    const auto page_03 = release_page("1.09.03", p);
    const auto page_04 = release_page("1.09.04", p);
    ASSERT_TRUE(page_03 && page_04);
    EXPECT_NE(*page_03, *page_04);
    EXPECT_TRUE(std::ranges::equal(page(*old_release, p), *page_03));
    for (std::uint8_t c = 0; c <= 6; ++c) {
      const auto image = updater_image(c);
      ASSERT_TRUE(image.has_value());
      EXPECT_TRUE(std::ranges::equal(page(*image, p), *page_04)) << "character " << int(c);
    }
  }
  EXPECT_FALSE(release_page("1.09.03", 9).has_value());
  EXPECT_FALSE(release_page("2.03.01", 8).has_value());
}

TEST(BuiltInImages, MarkerCheckRefusesEverythingElse) {
  const auto image = *built_in_image("Jub", "1.09.03");
  const auto otp = built_in_otp();
  Bytes changed_marker = image;
  changed_marker[kFlashMarkerOffset + 31] ^= 0x20;
  Bytes short_image(image.begin(), image.end() - 1);
  Bytes changed_otp(otp.begin(), otp.end());
  changed_otp[kOtpMarkerOffset] = 'p';
  struct Case {
    const char* what;
    bool flash;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"erased flash", true, Bytes(kFlashSize, 0xFF)},
      {"flash with a changed marker byte", true, changed_marker},
      {"flash one byte short", true, short_image},
      {"empty flash", true, Bytes{}},
      {"the OTP taken as a flash image", true, Bytes(otp.begin(), otp.end())},
      {"OTP with a changed marker byte", false, changed_otp},
      {"a flash image taken as an OTP", false, image},
      {"erased OTP", false, Bytes(kOtpSize, 0xFF)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.flash ? is_stand_in_flash(c.bytes) : is_stand_in_otp(c.bytes)) << c.what;
  }
}

std::optional<Bytes> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(BuiltInImages, TheBuildFolderHoldsTheSameImages) {
  const std::filesystem::path folder = test_paths::value("POCKLET_STAND_IN_IMAGES_DIR");
  const auto otp = read_file(folder / "otp.bin");
  ASSERT_TRUE(otp.has_value()) << folder;
  EXPECT_TRUE(std::ranges::equal(*otp, built_in_otp()));
  for (const Row& row : {Row{"Oriela", "2.03.01"}, Row{"Thumble", "1.09.04"}}) {
    const auto file = read_file(folder / (row.character + "-" + row.version + ".flash"));
    ASSERT_TRUE(file.has_value()) << row.character << " " << row.version;
    EXPECT_EQ(*file, built_in_image(row.character, row.version));
  }
  const auto page8 = read_file(folder / "page8-1.09.03.bin");
  ASSERT_TRUE(page8.has_value());
  EXPECT_TRUE(std::ranges::equal(*page8, *release_page("1.09.03", 8)));
}

}  // namespace
}  // namespace firmware_images
