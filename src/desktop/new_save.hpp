#pragma once
// Making a new save folder: the folder name of the save's name and creation time, claimed with
// an exclusive mkdir (a name another window took in the same second moves on to the next
// candidate), then otp.bin, flash.bin and save.toml. A failed creation removes what it made.
// Custom images are read only when they are regular files of exactly the image's size.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/save_slots.hpp"

namespace desktop {

inline constexpr std::size_t kOtpBytes = 16'384;
inline constexpr std::size_t kFlashBytes = 2'097'152;

struct NewSave {
  std::string name;
  std::string character;
  std::optional<std::string> version;                   // none: the recommended version
  std::optional<std::vector<std::uint8_t>> custom_otp;
  std::optional<std::vector<std::uint8_t>> custom_flash;
};

// The whole line to show on failure ("No bundled firmware for {} {}" or
// "Could not create the save: {}").
std::expected<SaveEntry, std::string> create_save_folder(const std::filesystem::path& saves_dir, const NewSave& save,
                                                         std::uint64_t created);

// Wall-clock seconds since 1970 (0 before it).
std::uint64_t unix_now();

// Reads a user's image: a regular file of exactly `size` bytes. The error is
// "Could not read {}: {}" with the path and the reason.
std::expected<std::vector<std::uint8_t>, std::string> read_custom_image(const std::filesystem::path& path,
                                                                        std::size_t size);

}  // namespace desktop
