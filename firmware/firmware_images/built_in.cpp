// Composes the built-in images from the assembled firmware and each image's parameters.

#include "firmware_images/built_in.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "firmware_images/assembled.hpp"
#include "pocklet-flash/layout.hpp"

namespace firmware_images {
namespace {

// Builds whole flash images in memory by laying one character's parameters and one release's text
// over the shared assembled firmware. A request finds the character by name, checks the pair
// against the catalogue or the updater release, and parses the version. It then starts from an
// image filled with 0xFF and writes page 0, the code pages, the header page and the collection
// page. Single release pages go through the same stamping step, so they equal the pages inside
// full images. The tables are constant, so calls share no mutable state.
constexpr std::array<Character, 8> kCharacters = {{
    {"Brae", 0, {0xF8, 0x7E, 0xC0}},
    {"Oriela", 1, {0xD2, 0x35, 0x8C}},
    {"Garno", 2, {0xF2, 0xC3, 0x12}},
    {"Zell", 3, {0xF0, 0x7D, 0x1A}},
    {"Jub", 4, {0x3A, 0x8F, 0xE8}},
    {"Thumble", 5, {0x35, 0xA5, 0x3E}},
    {"Vollarn", 6, {0xE3, 0x35, 0x2D}},
    {"Quenby", 7, {0x17, 0x9A, 0xDD}},
}};

// The names must match kCharacters exactly, because built_in_image looks the character up before
// it looks for the row. Quenby has no row, and its number 7 is outside the updater range, so every
// request for it ends in nullopt.
constexpr std::array<CatalogueRow, 11> kCatalogue = {{
    {"Brae", "1.09.03"},
    {"Brae", "2.03.01"},
    {"Thumble", "1.09.03"},
    {"Zell", "1.09.03"},
    {"Vollarn", "1.09.03"},
    {"Vollarn", "2.00.04"},
    {"Jub", "1.09.03"},
    {"Jub", "2.00.04"},
    {"Garno", "1.09.03"},
    {"Oriela", "1.09.03"},
    {"Oriela", "2.03.01"},
}};

constexpr std::size_t kCodeFirstPage = 8;       // the assembled code fills pages 8-15
constexpr std::size_t kReleaseTextLen = 16;     // NUL-padded release text
constexpr std::size_t kIdentOffset = 43;        // "SITRONIX" "TM"
using pocklet_flash::kFirmwareMajorOffset;
using pocklet_flash::kFirmwareMinorOffset;
using pocklet_flash::kUnitIdOffset;
constexpr std::size_t kDirectoryEntryLen = 12;
constexpr std::size_t kCollectionLocatorOffset = 144;
constexpr std::size_t kCollectionCountsOffset = 0x200;

// Where each release page carries the release text, as offsets into the assembled code.
struct Stamp {
  std::uint16_t page;
  std::size_t offset;
};
// Each offset counts from the start of its page. The pages must lie in 8-15 and agree with
// kReleasePages, which release_page checks instead of this table.
constexpr std::array<Stamp, 3> kStamps = {{{8, kReleaseTextOffset}, {12, 0}, {15, 0}}};

// "M.mm.pp": the major and minor bytes the header page carries.
struct VersionBytes {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
};
// Needs at least one dot and ignores what follows a second: "2.03.01" gives 2 and 3, while
// "1.09.03" and "1.09.04" both give 1 and 9, so their header pages are equal.
std::optional<VersionBytes> parse_version(std::string_view text) {
  const auto first_dot = text.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  const auto second_dot = text.find('.', first_dot + 1);
  const std::string_view major_text = text.substr(0, first_dot);
  const std::string_view minor_text =
      text.substr(first_dot + 1, second_dot == std::string_view::npos ? std::string_view::npos : second_dot - first_dot - 1);
  VersionBytes v;
  auto parse = [](std::string_view s, std::uint8_t& out) {
    // from_chars fails on a value above 255, and the end check rejects trailing characters, as in
    // "9a".
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size() && !s.empty();
  };
  if (!parse(major_text, v.major) || !parse(minor_text, v.minor)) return std::nullopt;
  return v;
}

// The LCD shows level n of a colour channel as 255 - 17 n: the nearest level of an 8-bit value.
std::uint8_t lcd_level(std::uint8_t value) { return static_cast<std::uint8_t>(15 - (value + 8) / 17); }

// Copies at most one byte less than the field holds, so the last byte stays NUL and longer text is
// cut. The field must not be empty, or the size minus one would wrap.
void put_text(std::span<std::uint8_t> out, std::string_view text) {
  std::fill(out.begin(), out.end(), 0);
  std::copy_n(text.begin(), std::min(text.size(), out.size() - 1), out.begin());
}

std::span<std::uint8_t> page_of(std::vector<std::uint8_t>& image, std::size_t page) {
  return std::span<std::uint8_t>(image).subspan(page * kPageSize, kPageSize);
}

void write_identification(std::span<std::uint8_t> page0, const Character& c) {
  std::fill(page0.begin(), page0.end(), 0);
  std::memcpy(page0.data() + kIdentOffset, "SITRONIXTM", 10);
  // The 32 marker bytes fill 64 to 95 and end right where the parameters begin at 96.
  std::memcpy(page0.data() + kFlashMarkerOffset, kStandInMarker.data(), kStandInMarker.size());
  std::uint8_t* p = page0.data() + kParamsOffset;
  p[0] = 1;  // layout of this block
  p[1] = c.number;
  p[2] = c.colour.r;
  p[3] = c.colour.g;
  p[4] = c.colour.b;
  // Brae's F8 7E C0 becomes levels 0, 8 and 4: for C0, (192 + 8) / 17 is 11, and 15 - 11 is 4. Red
  // sits alone in the low half of this byte; green and blue share the next, here 0x84.
  p[5] = lcd_level(c.colour.r);
  p[6] = static_cast<std::uint8_t>(lcd_level(c.colour.g) << 4 | lcd_level(c.colour.b));
  put_text({p + 8, 16}, c.name);
  page0[510] = 0x55;
  page0[511] = 0xAA;
}

// The code of pages 8-15 with the release text stamped into its release pages.
std::vector<std::uint8_t> stamped_code(std::string_view version) {
  const auto code = assembled::code();
  std::vector<std::uint8_t> out(code.begin(), code.end());
  for (const Stamp& s : kStamps) {
    // Page 12 starts (12 - 8) * 4096 = 16,384 bytes into the code, since the assembled block
    // begins at page 8.
    put_text(std::span<std::uint8_t>(out).subspan((s.page - kCodeFirstPage) * kPageSize + s.offset, kReleaseTextLen),
             version);
  }
  return out;
}

void write_code(std::vector<std::uint8_t>& image, std::string_view version) {
  const auto code = stamped_code(version);
  std::copy(code.begin(), code.end(), image.begin() + kCodeFirstPage * kPageSize);
}

// A few items: plain entries (one of type 0x07, which the key table leaves out, and one that
// depends on the character) and a collection on kCollectionPage.
void write_items(std::vector<std::uint8_t>& image, const Character& c) {
  auto header = page_of(image, kHeaderPage);
  // The last entry stores its page number high byte first: 500 is 0x01F4, so 0x01 then 0xF4.
  const std::array<std::array<std::uint8_t, kDirectoryEntryLen>, 4> entries = {{
      {0x01, 3, 0x00, 0x10, 0x01, 0, 0, 0, 0, 0, 0, 0},
      {0x02, 1, 0x00, static_cast<std::uint8_t>(0x20 + c.number), 0x01, 0, 0, 0, 0, 0, 0, 0},
      {0x07, 2, 0x00, 0x30, 0x01, 0, 0, 0, 0, 0, 0, 0},
      {0x04, 0, 0x01, 0x00, 0x01, 0, kCollectionPage >> 8, kCollectionPage & 0xFF, 0, 0, 0, 0},
  }};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::copy(entries[i].begin(), entries[i].end(), header.begin() + i * kDirectoryEntryLen);
  }
  auto collection = page_of(image, kCollectionPage);
  // Unlike the directory entry, this locator is stored low byte first: 0x200 becomes 0x00, 0x02.
  collection[kCollectionLocatorOffset] = kCollectionCountsOffset & 0xFF;  // delta 0
  collection[kCollectionLocatorOffset + 1] = kCollectionCountsOffset >> 8;
  // The page is still erased here, so counts not set below would otherwise read 0xFF.
  std::fill_n(collection.begin() + kCollectionCountsOffset, 256, 0);
  collection[kCollectionCountsOffset + 1] = 2;
  collection[kCollectionCountsOffset + 5] = 1;
  collection[kCollectionCountsOffset + 10 + c.number] = 4;
}

void write_header(std::vector<std::uint8_t>& image, const Character& c, VersionBytes v) {
  auto header = page_of(image, kHeaderPage);
  // Must come before the version bytes and write_items, as it would wipe them; it also leaves the
  // directory after the four entries zeroed.
  std::fill(header.begin(), header.end(), 0);
  header[kFirmwareMinorOffset] = v.minor;
  header[kFirmwareMajorOffset] = v.major;
  header[kUnitIdOffset] = c.number;
  write_items(image, c);
}

std::vector<std::uint8_t> compose(const Character& c, std::string_view version, VersionBytes v) {
  std::vector<std::uint8_t> image(kFlashSize, 0xFF);
  write_identification(page_of(image, 0), c);
  write_code(image, version);
  write_header(image, c, v);
  return image;
}

bool has_marker(std::span<const std::uint8_t> bytes, std::size_t size, std::size_t offset) {
  // The size is compared first, so a short or empty span returns false before the marker bytes are
  // read.
  return bytes.size() == size &&
         std::equal(kStandInMarker.begin(), kStandInMarker.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

std::span<const Character> characters() { return kCharacters; }

std::optional<Character> find_character(std::string_view name) {
  for (const Character& c : kCharacters) {
    if (c.name == name) return c;
  }
  return std::nullopt;
}

std::span<const CatalogueRow> emulator_catalogue() { return kCatalogue; }

std::span<const std::uint8_t> built_in_otp() { return assembled::otp(); }

std::optional<std::vector<std::uint8_t>> built_in_image(std::string_view character, std::string_view version) {
  const auto c = find_character(character);
  if (!c) return std::nullopt;
  const bool in_catalogue = std::ranges::find(kCatalogue, CatalogueRow{character, version}) != kCatalogue.end();
  // Characters 0 to 6 have this release although no catalogue row lists it.
  const bool updater = version == kUpdaterVersion && c->number <= 6;
  if (!in_catalogue && !updater) return std::nullopt;
  const auto v = parse_version(version);
  if (!v) return std::nullopt;
  return compose(*c, version, *v);
}

std::optional<std::vector<std::uint8_t>> updater_image(std::uint8_t character) {
  if (character > 6) return std::nullopt;
  // Indexing by number relies on kCharacters being in number order; the check above also keeps the
  // index inside the table.
  return built_in_image(kCharacters[character].name, kUpdaterVersion);
}

std::optional<Page> release_page(std::string_view version, std::uint16_t page) {
  if (version != kRecommendedVersion && version != kUpdaterVersion) return std::nullopt;
  // This also keeps the subtraction below from wrapping for pages under 8.
  if (std::ranges::find(kReleasePages, page) == kReleasePages.end()) return std::nullopt;
  const auto code = stamped_code(version);
  Page out;
  std::copy_n(code.begin() + static_cast<std::ptrdiff_t>((page - kCodeFirstPage) * kPageSize), kPageSize, out.begin());
  return out;
}

bool is_stand_in_flash(std::span<const std::uint8_t> flash) { return has_marker(flash, kFlashSize, kFlashMarkerOffset); }

bool is_stand_in_otp(std::span<const std::uint8_t> otp) { return has_marker(otp, kOtpSize, kOtpMarkerOffset); }

}  // namespace firmware_images
