#pragma once
// What the updater knows about firmware: the seven built-in 1.09.04 images, the reference
// pages that tell 1.09.03 from 1.09.04, the patch level of a handheld, the minimal patch that
// turns 1.09.03 into 1.09.04, and the check of a firmware file the user picks. Pure
// computation over constant data and files; nothing here touches the handheld.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "firmware_images/built_in.hpp"
#include "pocklet-device/page.hpp"
#include "pocklet-flash/layout.hpp"
#include "renewbox/messages.hpp"

namespace renewbox::firmware {

using pocklet_device::Page;

inline constexpr std::size_t kFlashImageSize = pocklet_flash::kFlashSize;  // 2,097,152
inline constexpr std::string_view kBuiltinFirmwareVersion = firmware_images::kUpdaterVersion;  // "1.09.04"

// The firmware variant of a handheld that runs 1.09; the session keeps kNoPatchLevel for
// any other version.
enum class PatchLevel : std::uint8_t { V1_09_03 = 0, V1_09_04 = 1, Other = 2 };
inline constexpr std::uint8_t kNoPatchLevel = 3;

// The pages 8, 12 and 15 of one release, in that order.
inline constexpr std::array<std::uint16_t, 3> kPatchPageNumbers = firmware_images::kReleasePages;
using ReleasePages = std::array<Page, 3>;
const ReleasePages& pages_1_09_03();
const ReleasePages& pages_1_09_04();

// One planned page write; `data` refers to a constant reference page.
struct PatchPage {
  std::uint16_t page;
  const Page* data;
};

struct FullImage {
  std::vector<std::uint8_t> image;  // 2,097,152 bytes, written as pages 0..511
};
struct PatchPages {
  std::vector<PatchPage> pages;  // in the order 8, 12, 15
};
using WritePlan = std::variant<FullImage, PatchPages>;

// A copy of the 1.09.04 image of character 0..6; none for 7 (Quenby has no image).
std::optional<std::vector<std::uint8_t>> builtin_firmware_image(std::uint8_t character);

// Page 8 equal to the 1.09.04 reference: V1_09_04; to the 1.09.03 one: V1_09_03; else Other.
PatchLevel detect_patch_level(std::span<const std::uint8_t> page8);

// Over a whole-flash dump: for pages 8, 12, 15 nothing when the page holds 1.09.04 already,
// the 1.09.04 page when it holds 1.09.03, and none at all when any holds something else (or
// the dump is shorter than 16 pages). The list may be empty.
std::optional<std::vector<PatchPage>> minimal_patch(std::span<const std::uint8_t> dump);

// The whole file, when it is exactly 2,097,152 bytes. FileRead with the system's description
// when it cannot be read (a directory, a missing or unreadable file), and with "Not a regular
// file" for a device, a pipe or a socket, which are not read; NotAFlashImage with the length
// otherwise. The content is not examined.
std::expected<std::vector<std::uint8_t>, ReflashError> load_firmware_file(const std::filesystem::path& path);

// A copy of page n of an image; a page outside the image ends the program.
Page firmware_image_page(std::span<const std::uint8_t> image, std::size_t n);

// Whether a page 0 carries the stand-in marker of this suite's own firmware images.
bool page0_is_stand_in(std::span<const std::uint8_t> page0);

}  // namespace renewbox::firmware
