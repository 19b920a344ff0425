#pragma once
// The emulator's built-in firmware: the seven characters in picker order, the eleven
// character/version rows of the firmware_images catalogue, and a character's versions in the
// order the new-save dialog lists them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "firmware_images/built_in.hpp"

namespace desktop {

inline constexpr std::array<std::string_view, 7> kCharacters = {"Brae", "Oriela", "Garno", "Zell",
                                                                "Jub",  "Thumble", "Vollarn"};
inline constexpr std::string_view kRecommendedVersion = firmware_images::kRecommendedVersion;

// The flash image of a catalogue row; names and versions compared exactly.
std::optional<std::vector<std::uint8_t>> find_builtin_firmware(std::string_view character, std::string_view version);
std::span<const std::uint8_t> builtin_otp();

// The character's versions: "1.09.03" first, the rest in byte order; none for an unknown name.
std::vector<std::string> character_versions(std::string_view character);
void sort_version_names(std::vector<std::string>& versions);
// "1.09.03 (recommended)" for the recommended version, otherwise the version itself.
std::string version_label(std::string_view version);

// The version drop-down's rows; a click replaces `choice`. Draws nothing without versions.
void firmware_version_list_ui(std::string_view character, std::string& choice);

// Equal when only ASCII letters differ in case (how --play matches names).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
// The catalogue spelling of a character named in any ASCII letter case, or nothing.
std::optional<std::string_view> character_named(std::string_view text);

}  // namespace desktop
