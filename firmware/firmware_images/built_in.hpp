#pragma once
// The suite's built-in handheld images: one OTP image shared by every machine and a 2 MiB
// flash image per character and firmware release. They hold this project's own stand-in
// firmware, not the handheld makers' firmware; every image says so at a fixed place, so that
// a tool can refuse to write one to a real handheld.
//
// Flash layout of an image:
//   page 0     identification sector (bytes 43..50 "SITRONIX", 51..52 "TM"), the stand-in
//              marker at kFlashMarkerOffset, the character's parameters from byte 96
//   pages 8-15 the firmware code and its tables; pages 8, 12 and 15 carry the release text
//              (so images of two releases differ in exactly those pages and, when the
//              header page's version bytes differ too, in page 511)
//   page 500   a collection of items
//   page 511   header page: item directory, character state with the firmware version at
//              2468/2469 and the character number at 2472
//   the rest   erased (0xFF)
// Images are composed in memory on request from the assembled code and the row's
// parameters; the same arguments always give the same bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pocklet-flash/layout.hpp"

namespace firmware_images {

inline constexpr std::size_t kOtpSize = 16'384;
inline constexpr std::size_t kFlashSize = pocklet_flash::kFlashSize;
inline constexpr std::size_t kPageSize = pocklet_flash::kFlashPageSize;
using Page = std::array<std::uint8_t, kPageSize>;

// The marker: 32 ASCII bytes at kOtpMarkerOffset of the OTP and at kFlashMarkerOffset of the
// flash (inside page 0 and the identification sector).
inline constexpr std::string_view kStandInMarker = "POCKLET TESSARINE STAND-IN IMAGE";
inline constexpr std::size_t kOtpMarkerOffset = 0x3F00;
inline constexpr std::size_t kFlashMarkerOffset = 0x40;

// Character parameters in page 0: kParamsOffset + 1 the number, + 2..4 the colour (RGB),
// + 5/+ 6 the colour as LCD pixel bytes, + 8 the name (16 bytes, NUL padded).
// The release text (16 bytes, NUL padded) is at kReleaseTextOffset of page 8.
inline constexpr std::size_t kParamsOffset = 96;
inline constexpr std::size_t kReleaseTextOffset = 8;

// The release every character has, offered first by the emulator.
inline constexpr std::string_view kRecommendedVersion = "1.09.03";
// The release of the firmware updater's built-in images.
inline constexpr std::string_view kUpdaterVersion = "1.09.04";
// The pages that tell one release from another.
inline constexpr std::array<std::uint16_t, 3> kReleasePages = {8, 12, 15};
// Where page 0..511 collection of items lives, and the header page.
inline constexpr std::uint16_t kCollectionPage = 500;
inline constexpr std::uint16_t kHeaderPage = pocklet_flash::kHeaderPage;

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend constexpr bool operator==(const Rgb&, const Rgb&) = default;
};

struct Character {
  std::string_view name;
  std::uint8_t number = 0;  // the character number of the header page, 0..7
  Rgb colour;               // the colour the firmware draws the name in
};

// The eight characters in number order: Brae, Oriela, Garno, Zell, Jub, Thumble, Vollarn,
// Quenby. Quenby (7) has no built-in image.
std::span<const Character> characters();
// Exact, case-sensitive match of the name.
std::optional<Character> find_character(std::string_view name);

struct CatalogueRow {
  std::string_view character;
  std::string_view version;
  friend constexpr bool operator==(const CatalogueRow&, const CatalogueRow&) = default;
};

// The emulator's eleven built-in rows, in catalogue order.
std::span<const CatalogueRow> emulator_catalogue();

// The OTP image, 16,384 bytes.
std::span<const std::uint8_t> built_in_otp();

// The flash image of an emulator catalogue row, or of characters 0..6 at kUpdaterVersion;
// nullopt for any other pair (names and versions compared exactly).
std::optional<std::vector<std::uint8_t>> built_in_image(std::string_view character, std::string_view version);
// The firmware updater's image of character 0..6 (release kUpdaterVersion); nullopt for 7 and up.
std::optional<std::vector<std::uint8_t>> updater_image(std::uint8_t character);

// Page 8, 12 or 15 as releases "1.09.03" and "1.09.04" have it (the same in every character's
// image); nullopt for other pages or releases.
std::optional<Page> release_page(std::string_view version, std::uint16_t page);

// Whether the bytes are a stand-in image of this project: the right size and the marker in
// its place. A tool that writes to a real handheld refuses images for which this is true.
bool is_stand_in_flash(std::span<const std::uint8_t> flash);
bool is_stand_in_otp(std::span<const std::uint8_t> otp);

}  // namespace firmware_images
