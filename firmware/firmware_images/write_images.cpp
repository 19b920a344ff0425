// stand_in_images FOLDER: writes every built-in image into FOLDER: otp.bin, one
// "<character>-<version>.flash" per emulator row and per updater image, and the release
// pages as "page<N>-<version>.bin".

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "firmware_images/built_in.hpp"

namespace {

// Command-line tool that saves the built-in images as separate files in one folder, creating the
// folder if needed. It writes the OTP, then the catalogue images, the updater images and the
// release pages, 25 files in all. A failed file does not stop the run; it only turns the exit
// status from 0 to 1, while a wrong argument count gives 2.
bool write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check flushes buffered bytes, so a full disk is noticed too. A failed open
  // also ends up here, since the stream stays in its failed state.
  out.close();
  if (!out) std::fprintf(stderr, "stand_in_images: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

bool write_image(const std::filesystem::path& folder, std::string_view character, std::string_view version) {
  const auto image = firmware_images::built_in_image(character, version);
  if (!image) {
    std::fprintf(stderr, "stand_in_images: no image for %.*s %.*s\n", static_cast<int>(character.size()),
                 character.data(), static_cast<int>(version.size()), version.data());
    return false;
  }
  return write_file(folder / (std::string(character) + "-" + std::string(version) + ".flash"), *image);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stand_in_images FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::fprintf(stderr, "stand_in_images: cannot create %s: %s\n", folder.c_str(), ec.message().c_str());
    return 1;
  }
  bool ok = write_file(folder / "otp.bin", firmware_images::built_in_otp());
  // The call stands left of && so that it still runs after an earlier failure.
  for (const auto& row : firmware_images::emulator_catalogue()) ok = write_image(folder, row.character, row.version) && ok;
  for (const auto& c : firmware_images::characters()) {
    if (c.number <= 6) ok = write_image(folder, c.name, firmware_images::kUpdaterVersion) && ok;
  }
  for (const auto version : {firmware_images::kRecommendedVersion, firmware_images::kUpdaterVersion}) {
    for (const auto page : firmware_images::kReleasePages) {
      const auto bytes = firmware_images::release_page(version, page);
      // Testing bytes first keeps an empty optional from being dereferenced; it counts as a
      // failure.
      ok = bytes && write_file(folder / ("page" + std::to_string(page) + "-" + std::string(version) + ".bin"), *bytes) && ok;
    }
  }
  return ok ? 0 : 1;
}
