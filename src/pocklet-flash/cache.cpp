#include "pocklet-flash/cache.hpp"

#include <utility>

namespace pocklet_flash {

std::string firmware_version_text(FirmwareVersion version) { return fmt::format("{}", version); }

std::string_view cache_error_message(const CacheError& error) {
  switch (error.kind) {
    case CacheError::Kind::InvalidPage: return "invalid page";
    case CacheError::Kind::Access: return "device I/O";
  }
  return "device I/O";
}

FlashCache::FlashCache(pocklet_device::DeviceBackend backend) : slots_(kPageCount), backend_(std::move(backend)) {}

std::expected<PageSlot*, CacheError> FlashCache::loaded_slot(std::uint16_t page) {
  if (page >= kPageCount) return std::unexpected(CacheError::invalid_page());
  PageSlot& slot = slots_[page];
  if (slot.loaded == 0) {
    auto fetched = backend_.read_page(page);
    if (!fetched) return std::unexpected(CacheError::from_access(fetched.error()));
    slot.data = *fetched;
    slot.loaded = 1;
  }
  return &slot;
}

std::expected<std::uint8_t, CacheError> FlashCache::read_byte(std::uint16_t page, std::size_t offset) {
  auto slot = loaded_slot(page);
  if (!slot) return std::unexpected(slot.error());
  return offset < kPageSize ? (*slot)->data[offset] : std::uint8_t{0};
}

std::expected<void, CacheError> FlashCache::write_byte(std::uint16_t page, std::size_t offset, std::uint8_t value) {
  auto slot = loaded_slot(page);
  if (!slot) return std::unexpected(slot.error());
  if (offset < kPageSize && (*slot)->data[offset] != value) {
    (*slot)->data[offset] = value;
    (*slot)->dirty = 1;
  }
  return {};
}

std::expected<FirmwareVersion, CacheError> FlashCache::firmware_version() {
  auto slot = loaded_slot(kHeaderPage);
  if (!slot) return std::unexpected(slot.error());
  return FirmwareVersion{(*slot)->data[kFirmwareMajorOffset], (*slot)->data[kFirmwareMinorOffset]};
}

std::expected<void, CacheError> FlashCache::commit_page(std::uint16_t page) {
  if (page >= kPageCount) return std::unexpected(CacheError::invalid_page());
  PageSlot& slot = slots_[page];
  if (slot.dirty == 0) return {};
  if (auto written = backend_.write_page(page, slot.data); !written) {
    return std::unexpected(CacheError::from_access(written.error()));
  }
  slot.dirty = 0;
  return {};
}

std::vector<std::uint16_t> FlashCache::collect_dirty_pages() const {
  std::vector<std::uint16_t> pages;
  for (std::uint16_t page = 0; page < kPageCount; ++page) {
    if (slots_[page].dirty != 0) pages.push_back(page);
  }
  return pages;
}

}  // namespace pocklet_flash
