#include "desktop/shot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "common/os_error.hpp"
#include "common/write_whole.hpp"
#include "platform/unique_fd.hpp"

namespace desktop {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

std::expected<void, std::string> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  if (const int error = common::write_whole(fd, data, size); error != 0) {
    return std::unexpected(common::os_error_message(error));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const platform::gui::Image& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, picture.rgba.data(), 0, nullptr))
    return std::unexpected(std::string(image.message));
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, picture.rgba.data(), 0, nullptr))
    return std::unexpected(std::string(image.message));
  bytes.resize(size);
  return bytes;
}

// libtiff reports through handlers; the last error of this thread is kept for the message.
thread_local std::string tiff_error;
void tiff_error_handler(const char*, const char* format, va_list args) {
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  tiff_error = line;
}

std::expected<void, std::string> write_tiff(int fd, const std::filesystem::path& path,
                                            const platform::gui::Image& picture) {
  TIFFSetErrorHandler(tiff_error_handler);
  TIFFSetWarningHandler(nullptr);
  tiff_error.clear();
  // libtiff closes nothing it did not open: the descriptor stays ours.
  TIFF* tiff = TIFFFdOpen(fd, path.c_str(), "w");
  if (!tiff) return std::unexpected(tiff_error.empty() ? std::string("cannot start the TIFF file") : tiff_error);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(picture.width));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(picture.height));
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
  bool ok = true;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(picture.width) * 4);
  for (int y = 0; ok && y < picture.height; ++y) {
    std::memcpy(row.data(), picture.rgba.data() + static_cast<std::size_t>(y) * row.size(), row.size());
    ok = TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0) == 1;
  }
  ok = ok && TIFFFlush(tiff) == 1;
  TIFFCleanup(tiff);
  if (!ok) return std::unexpected(tiff_error.empty() ? std::string("the TIFF file could not be written") : tiff_error);
  return {};
}

}  // namespace

std::expected<ShotFormat, std::string> shot_format(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext.size() < 2) return std::unexpected(std::string("unsupported image format: the file name has no extension"));
  const std::string name = lower(ext.substr(1));
  if (name == "png" || name == "apng") return ShotFormat::Png;
  if (name == "tif" || name == "tiff") return ShotFormat::Tiff;
  static constexpr std::pair<std::string_view, std::string_view> kOthers[] = {
      {"jpg", "JPEG"}, {"jpeg", "JPEG"}, {"gif", "GIF"}, {"webp", "WebP"}, {"bmp", "BMP"}, {"ico", "ICO"},
      {"tga", "TGA"}, {"avif", "AVIF"}, {"qoi", "QOI"}, {"pnm", "PNM"}, {"pbm", "PNM"}, {"pgm", "PNM"},
      {"ppm", "PNM"}, {"exr", "OpenEXR"}, {"hdr", "HDR"}, {"dds", "DDS"}, {"ff", "farbfeld"}};
  for (const auto& [e, format] : kOthers)
    if (e == name) return std::unexpected(fmt::format("unsupported image format: {} cannot be written", format));
  return std::unexpected(fmt::format("unsupported image format: unknown extension \"{}\"", ext.substr(1)));
}

std::expected<void, std::string> write_shot(const std::filesystem::path& path, const platform::gui::Image& picture) {
  const auto width = static_cast<std::uint64_t>(std::max(picture.width, 0));
  const auto height = static_cast<std::uint64_t>(std::max(picture.height, 0));
  if (picture.width <= 0 || picture.height <= 0 || width > std::numeric_limits<std::uint32_t>::max() / 4 / height ||
      picture.rgba.size() < width * height * 4)
    return std::unexpected(std::string("bad screenshot buffer"));
  auto format = shot_format(path);
  if (!format) return std::unexpected(format.error());
  std::vector<std::uint8_t> png;
  if (*format == ShotFormat::Png) {
    auto encoded = encode_png(picture);
    if (!encoded) return std::unexpected(encoded.error());
    png = std::move(*encoded);
  }
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(common::os_error_message(errno));
  auto written = *format == ShotFormat::Png ? write_all(fd.get(), png.data(), png.size())
                                            : write_tiff(fd.get(), path, picture);
  if (!written) return written;
  // A full disk may show only when the data leaves the page cache.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return std::unexpected(common::os_error_message(errno));
  if (::close(fd.release()) != 0) return std::unexpected(common::os_error_message(errno));
  return {};
}

}  // namespace desktop
