#pragma once
// PNG reading and writing (libpng's simplified API) for window icons, embedded artwork and
// window screenshots.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace platform::gui {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, rows top to bottom

  std::uint32_t pixel(int x, int y) const;  // 0xRRGGBBAA
};

// Decodes a PNG held in memory into 8-bit RGBA; the error is libpng's message.
std::expected<Image, std::string> decode_png(std::span<const unsigned char> bytes);
std::expected<Image, std::string> read_png(const std::filesystem::path& path);
// Writes the image as an 8-bit RGBA PNG (temp file beside the target, then renamed).
std::expected<void, std::string> write_png(const std::filesystem::path& path, const Image& image);

}  // namespace platform::gui
