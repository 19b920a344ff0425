#pragma once
// Writing a picture of the window: PNG or TIFF chosen by the file's extension (any letter
// case), 8-bit RGBA. The file is created in place (no temporary file); a write or close that
// fails counts as a failure, so "shot: wrote" is printed only for a complete file.

#include <expected>
#include <filesystem>
#include <string>

#include "platform/gui/png.hpp"

namespace desktop {

enum class ShotFormat { Png, Tiff };

// The format for the path's extension, or the codec's unsupported-format text.
std::expected<ShotFormat, std::string> shot_format(const std::filesystem::path& path);
// The error is the text printed after "shot: failed: ".
std::expected<void, std::string> write_shot(const std::filesystem::path& path, const platform::gui::Image& picture);

}  // namespace desktop
