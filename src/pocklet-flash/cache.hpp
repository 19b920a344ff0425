#pragma once
// A run's copy of the handheld's 512 flash pages over the device backend. Reading a handheld
// page costs at least 300 ms and writing one at least 400 ms, so the character code never
// talks to the device byte by byte: a page is fetched whole the first time any byte of it is
// touched, later reads and writes stay in memory, a page becomes dirty only when a byte really
// changes, and dirty pages go back to the device one page per `commit_page` call.
//
// Owned and used by one thread; takes no lock. Owns the backend and releases it when dropped
// (a caller that wants to keep a helper connection takes it out through `backend()` first).

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pocklet-device/device_backend.hpp"
#include "pocklet-device/device_error.hpp"
#include "pocklet-device/page.hpp"
#include "pocklet-flash/layout.hpp"

namespace pocklet_flash {

inline constexpr std::size_t kPageSize = pocklet_device::kPageSize;  // 4096
static_assert(kPageSize == kFlashPageSize);

// A page number; formats (for logs) as "PageIndex(0x1FF)".
struct PageIndex {
  std::uint16_t value;
};

// Major and minor byte of the handheld firmware; text "{}.{}" in decimal (1 and 9 give "1.9").
struct FirmwareVersion {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  friend constexpr bool operator==(const FirmwareVersion&, const FirmwareVersion&) = default;
};
std::string firmware_version_text(FirmwareVersion version);

struct CacheError {
  enum class Kind : std::uint8_t {
    Access,       // the backend failed to read or write a page (`access` says how)
    InvalidPage,  // page number 512 or more
  };
  Kind kind;
  pocklet_device::PageAccessError access{pocklet_device::PageAccessError::Kind::Device, 0};

  static constexpr CacheError invalid_page() { return {Kind::InvalidPage, {}}; }
  static constexpr CacheError from_access(pocklet_device::PageAccessError error) { return {Kind::Access, error}; }
  friend constexpr bool operator==(const CacheError&, const CacheError&) = default;
};
// "invalid page" or "device I/O".
std::string_view cache_error_message(const CacheError& error);

struct PageSlot {
  std::uint8_t loaded = 0;  // 1 once the page has been fetched
  std::uint8_t dirty = 0;   // 1 while the slot holds changes not yet written
  pocklet_device::Page data{};
};

class FlashCache {
 public:
  // 512 empty slots (2,098,176 bytes, allocated at once); takes ownership of the backend.
  explicit FlashCache(pocklet_device::DeviceBackend backend);
  FlashCache(FlashCache&&) noexcept = default;
  FlashCache& operator=(FlashCache&&) noexcept = default;

  // InvalidPage for page >= 512 without touching the device. Fetches the page on first touch
  // (a failed fetch is Access and leaves the slot unloaded, so the next access tries again).
  // An offset of 4096 or more reads as 0 (after the fetch).
  std::expected<std::uint8_t, CacheError> read_byte(std::uint16_t page, std::size_t offset);

  // As read_byte for the page checks and the fetch. Stores the byte and marks the page dirty
  // only when it differs from the stored one; offsets of 4096 or more are ignored.
  std::expected<void, CacheError> write_byte(std::uint16_t page, std::size_t offset, std::uint8_t value);

  // Bytes 2469 (major) and 2468 (minor) of the header page, fetched on first touch.
  std::expected<FirmwareVersion, CacheError> firmware_version();

  // Writes one dirty page through the backend and marks it clean; a clean page needs nothing.
  // InvalidPage for page >= 512; a failed write is Access and the page stays dirty.
  std::expected<void, CacheError> commit_page(std::uint16_t page);

  // Page numbers of every dirty slot, ascending.
  std::vector<std::uint16_t> collect_dirty_pages() const;

  // The backend, e.g. for finish() after the commits or to take a helper connection out.
  pocklet_device::DeviceBackend& backend() { return backend_; }

 private:
  std::expected<PageSlot*, CacheError> loaded_slot(std::uint16_t page);

  std::vector<PageSlot> slots_;
  pocklet_device::DeviceBackend backend_;
};

}  // namespace pocklet_flash

template <>
struct fmt::formatter<pocklet_flash::PageIndex> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(pocklet_flash::PageIndex page, Context& ctx) const {
    return fmt::format_to(ctx.out(), "PageIndex(0x{:X})", page.value);
  }
};

template <>
struct fmt::formatter<pocklet_flash::FirmwareVersion> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(pocklet_flash::FirmwareVersion version, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}.{}", version.major, version.minor);
  }
};
