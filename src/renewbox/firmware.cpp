#include "renewbox/firmware.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace renewbox::firmware {
namespace {

ReleasePages release(std::string_view version) {
  ReleasePages pages;
  for (std::size_t i = 0; i < kPatchPageNumbers.size(); ++i) {
    const auto page = firmware_images::release_page(version, kPatchPageNumbers[i]);
    if (!page) {
      std::fputs("the built-in release pages are missing\n", stderr);
      std::abort();
    }
    pages[i] = *page;
  }
  return pages;
}

bool equal(std::span<const std::uint8_t> a, const Page& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

const ReleasePages& pages_1_09_03() {
  static const ReleasePages pages = release("1.09.03");
  return pages;
}

const ReleasePages& pages_1_09_04() {
  static const ReleasePages pages = release(kBuiltinFirmwareVersion);
  return pages;
}

std::optional<std::vector<std::uint8_t>> builtin_firmware_image(std::uint8_t character) {
  return firmware_images::updater_image(character);
}

PatchLevel detect_patch_level(std::span<const std::uint8_t> page8) {
  if (equal(page8, pages_1_09_04()[0])) return PatchLevel::V1_09_04;
  if (equal(page8, pages_1_09_03()[0])) return PatchLevel::V1_09_03;
  return PatchLevel::Other;
}

std::optional<std::vector<PatchPage>> minimal_patch(std::span<const std::uint8_t> dump) {
  constexpr std::size_t kPageSize = pocklet_flash::kFlashPageSize;
  if (dump.size() < 16 * kPageSize) return std::nullopt;
  std::vector<PatchPage> plan;
  for (std::size_t i = 0; i < kPatchPageNumbers.size(); ++i) {
    const std::uint16_t p = kPatchPageNumbers[i];
    const auto bytes = dump.subspan(std::size_t{p} * kPageSize, kPageSize);
    if (equal(bytes, pages_1_09_04()[i])) continue;
    if (!equal(bytes, pages_1_09_03()[i])) return std::nullopt;
    plan.push_back({p, &pages_1_09_04()[i]});
  }
  return plan;
}

std::expected<std::vector<std::uint8_t>, ReflashError> load_firmware_file(const std::filesystem::path& path) {
  const auto read_error = [](int error) {
    return std::unexpected(ReflashError{ReflashError::Kind::FileRead, common::os_error_message(error), 0});
  };
  // Non-blocking, so that a named pipe with no writer cannot hold the reader at the open.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return read_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return read_error(errno);
  const auto wrong_size = [](std::uint64_t length) {
    return std::unexpected(ReflashError{ReflashError::Kind::NotAFlashImage, {}, length});
  };
  // Anything but a regular file (a folder, a device such as /dev/zero, a pipe) has no length
  // to compare and is refused unread.
  if (S_ISDIR(st.st_mode)) return read_error(EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(ReflashError{ReflashError::Kind::FileRead, "Not a regular file", 0});
  }
  // A regular file of another size is refused by its size, unread.
  if (static_cast<std::uint64_t>(st.st_size) != kFlashImageSize) {
    return wrong_size(static_cast<std::uint64_t>(st.st_size));
  }
  // Read no more than one byte past an image: a file that grows while it is read is refused
  // by the length read.
  std::vector<std::uint8_t> bytes(kFlashImageSize + 1);
  std::size_t length = 0;
  while (length < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + length, bytes.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(errno);
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  if (length != kFlashImageSize) return wrong_size(length);
  bytes.resize(kFlashImageSize);
  return bytes;
}

Page firmware_image_page(std::span<const std::uint8_t> image, std::size_t n) {
  constexpr std::size_t kPageSize = pocklet_flash::kFlashPageSize;
  if (n >= image.size() / kPageSize) {
    std::fputs("firmware image page out of range\n", stderr);
    std::abort();
  }
  Page page;
  std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(n * kPageSize), kPageSize, page.begin());
  return page;
}

bool page0_is_stand_in(std::span<const std::uint8_t> page0) {
  const auto marker = firmware_images::kStandInMarker;
  const std::size_t at = firmware_images::kFlashMarkerOffset;
  return page0.size() >= at + marker.size() && std::equal(marker.begin(), marker.end(), page0.begin() + at);
}

}  // namespace renewbox::firmware
