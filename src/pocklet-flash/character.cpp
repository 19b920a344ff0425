#include "pocklet-flash/character.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <map>
#include <optional>

#include "common/le.hpp"

namespace pocklet_flash {
namespace {

constexpr std::size_t kLocatorOffset = 144;  // in a collection's page
constexpr std::size_t kCollectionSize = 256;
constexpr std::uint8_t kHiddenKeyType = 0x07;

bool is_collection(std::uint8_t type) { return type == 0x04 || type == 0x19 || type == 0x1A || type == 0x1B; }

std::uint32_t plain_item_key(std::uint32_t entry_key) { return entry_key & 0xFF00FFFFu; }

struct Collection {
  std::uint32_t page;   // P + delta; may be 512 or more
  std::uint32_t start;  // offset of the first count byte
};

// Where a collection's counts lie, from the locator at 144..145 of its page.
Collection locate(std::uint32_t page, std::uint16_t locator) {
  return {page + (locator >> 12), locator & 0x0FFFu};
}

CharacterError flash_error(const CacheError& error) { return CharacterError::flash(error); }

}  // namespace

std::string character_error_message(const CharacterError& error) {
  using Kind = CharacterError::Kind;
  switch (error.kind) {
    case Kind::UnsupportedFirmware:
      return fmt::format("unsupported firmware version {}.{}", error.version.major, error.version.minor);
    case Kind::InvalidUnitId: return fmt::format("invalid unit id: {}", error.unit);
    case Kind::Flash: return "flash error";
    case Kind::ItemTableOverflow: return "item table overflow";
    case Kind::UnitIdMismatch:
      return fmt::format("record is for character {} but the handheld holds character {}", error.record_unit,
                         error.unit);
    case Kind::FirmwareMismatch:
      return fmt::format("record was made for firmware {} but the handheld runs {}", error.record_version,
                         error.version);
    case Kind::CountOutOfRange:
      return fmt::format("item {:#010x} count {} does not fit", error.item.key, error.item.count);
    case Kind::ProtectedBytes: return "record would change the firmware version or character number";
  }
  return "flash error";
}

void write_item_tables(std::span<const ItemCount> counts, std::span<const std::uint32_t> keys,
                       CharacterRecord& record) {
  record[kRecordItemCountOffset] = static_cast<std::uint8_t>(std::min<std::size_t>(counts.size(), 255));
  std::fill(record.begin() + kRecordItemCountOffset + 1, record.end(), std::uint8_t{0});
  for (std::size_t i = 0; i < std::min(counts.size(), kItemTableEntries); ++i) {
    std::uint8_t* entry = record.data() + kRecordCountTableOffset + 8 * i;
    common::store_le32(entry, counts[i].key);
    common::store_le32(entry + 4, counts[i].count);
  }
  for (std::size_t i = 0; i < std::min(keys.size(), kItemTableEntries); ++i) {
    std::uint8_t* entry = record.data() + kRecordKeyTableOffset + 8 * i;
    entry[0] = static_cast<std::uint8_t>(keys[i]);
    entry[1] = 0;
    common::store_le16(entry + 2, static_cast<std::uint16_t>(keys[i] >> 16));
  }
}

std::expected<CharacterRecord, CharacterError> character_read_from_cache(FlashCache& cache) {
  auto version = cache.firmware_version();
  if (!version) return std::unexpected(flash_error(version.error()));
  if (!firmware_supports_character(*version)) return std::unexpected(CharacterError::unsupported_firmware(*version));

  CharacterRecord record{};
  for (std::size_t i = 0; i < kStateLen; ++i) {
    auto byte = cache.read_byte(kHeaderPage, kStateOffset + i);
    if (!byte) return std::unexpected(flash_error(byte.error()));
    record[i] = *byte;
  }
  if (record_unit_id(record) > kMaxUnitId) return std::unexpected(CharacterError::invalid_unit_id(record_unit_id(record)));

  std::vector<ItemCount> counts;
  std::vector<std::uint32_t> keys;
  for (std::size_t e = 0; e < kDirectoryEntries; ++e) {
    std::array<std::uint8_t, kDirectoryEntryLen> entry{};
    for (std::size_t k = 0; k < kDirectoryEntryLen; ++k) {
      auto byte = cache.read_byte(kHeaderPage, e * kDirectoryEntryLen + k);
      if (!byte) return std::unexpected(flash_error(byte.error()));
      entry[k] = *byte;
    }
    const std::uint32_t key = common::load_be32(entry.data());
    if (is_collection(entry[0])) {
      const std::uint16_t page = common::load_be16(entry.data() + 6);
      auto low = cache.read_byte(page, kLocatorOffset);
      if (!low) return std::unexpected(flash_error(low.error()));
      auto high = cache.read_byte(page, kLocatorOffset + 1);
      if (!high) return std::unexpected(flash_error(high.error()));
      const Collection where = locate(page, static_cast<std::uint16_t>(*low | (*high << 8)));
      if (where.page >= kPageCount) return std::unexpected(flash_error(CacheError::invalid_page()));
      // Count bytes past the end of the page are not there: a collection does not continue
      // on the next page.
      for (std::uint32_t j = 0; j < kCollectionSize && where.start + j < kPageSize; ++j) {
        auto count = cache.read_byte(static_cast<std::uint16_t>(where.page), where.start + j);
        if (!count) return std::unexpected(flash_error(count.error()));
        if (*count != 0x00 && *count != 0xFF) counts.push_back({key | j, *count});
      }
    } else {
      const std::uint32_t item = plain_item_key(key);
      if (entry[1] != 0) counts.push_back({item, entry[1]});
      if (entry[0] != kHiddenKeyType) keys.push_back(item);
    }
  }
  write_item_tables(counts, keys, record);
  return record;
}

namespace {

// The bytes a write-back would store, worked out in full before the first one reaches the
// cache: reads see the planned bytes first, as if they had been written in order.
class WritePlan {
 public:
  explicit WritePlan(FlashCache& cache) : cache_(cache) {}

  std::expected<std::uint8_t, CharacterError> read(std::uint32_t page, std::size_t offset) {
    if (page >= kPageCount) return std::unexpected(flash_error(CacheError::invalid_page()));
    if (auto byte = planned(page, offset)) return *byte;
    auto byte = cache_.read_byte(static_cast<std::uint16_t>(page), offset);
    if (!byte) return std::unexpected(flash_error(byte.error()));
    return *byte;
  }

  // Page checks as the cache makes them; offsets past the page are dropped as the cache would.
  std::expected<void, CharacterError> write(std::uint32_t page, std::size_t offset, std::uint8_t value) {
    if (page >= kPageCount) return std::unexpected(flash_error(CacheError::invalid_page()));
    if (offset < kPageSize) {
      PagePlan& plan = pages_[static_cast<std::uint16_t>(page)];
      plan.bytes[offset] = value;
      plan.set[offset] = true;
    }
    return {};
  }

  std::optional<std::uint8_t> planned(std::uint32_t page, std::size_t offset) const {
    auto found = pages_.find(static_cast<std::uint16_t>(page));
    if (found == pages_.end() || offset >= kPageSize || !found->second.set[offset]) return std::nullopt;
    return found->second.bytes[offset];
  }

  // Fetches every page first, so a device failure leaves the cache as it was; after that no
  // byte write can fail.
  std::expected<void, CharacterError> apply() {
    for (const auto& entry : pages_) {
      if (auto fetched = cache_.read_byte(entry.first, 0); !fetched) return std::unexpected(flash_error(fetched.error()));
    }
    for (const auto& [page, plan] : pages_) {
      for (std::size_t offset = 0; offset < kPageSize; ++offset) {
        if (!plan.set[offset]) continue;
        auto written = cache_.write_byte(page, offset, plan.bytes[offset]);
        if (!written) return std::unexpected(flash_error(written.error()));
      }
    }
    return {};
  }

 private:
  struct PagePlan {
    pocklet_device::Page bytes{};
    std::bitset<kPageSize> set;
  };

  FlashCache& cache_;
  std::map<std::uint16_t, PagePlan> pages_;
};

const ItemCount* find_count(const std::vector<ItemCount>& counts, std::uint32_t key) {
  auto found = std::find_if(counts.begin(), counts.end(), [key](const ItemCount& c) { return c.key == key; });
  return found == counts.end() ? nullptr : &*found;
}

}  // namespace

std::vector<ItemCount> record_item_counts(const CharacterRecord& record) {
  std::vector<ItemCount> counts;
  const std::size_t listed = std::min<std::size_t>(record[kRecordItemCountOffset], kItemTableEntries);
  for (std::size_t i = 0; i < listed; ++i) {
    const std::uint8_t* entry = record.data() + kRecordCountTableOffset + 8 * i;
    const ItemCount count{common::load_le32(entry), common::load_le32(entry + 4)};
    if (count.key != 0 && count.count != 0) counts.push_back(count);
  }
  return counts;
}

std::expected<void, CharacterError> character_write_to_cache(FlashCache& cache, const CharacterRecord& record) {
  const std::vector<ItemCount> counts = record_item_counts(record);

  // The record must belong to this handheld: the firmware version and the character number
  // are the handheld's own and a download may never change them.
  auto version = cache.firmware_version();
  if (!version) return std::unexpected(flash_error(version.error()));
  if (record_firmware_version(record) != *version) {
    return std::unexpected(CharacterError{.kind = CharacterError::Kind::FirmwareMismatch,
                                          .version = *version,
                                          .record_version = record_firmware_version(record)});
  }
  auto unit = cache.read_byte(kHeaderPage, kUnitIdOffset);
  if (!unit) return std::unexpected(flash_error(unit.error()));
  if (record_unit_id(record) != *unit) {
    return std::unexpected(CharacterError{
        .kind = CharacterError::Kind::UnitIdMismatch, .unit = *unit, .record_unit = record_unit_id(record)});
  }

  WritePlan plan(cache);
  for (std::size_t i = 0; i < kStateLen; ++i) {
    if (auto ok = plan.write(kHeaderPage, kStateOffset + i, record[i]); !ok) return std::unexpected(ok.error());
  }

  std::array<std::uint8_t, kDirectoryEntries * kDirectoryEntryLen> directory{};
  for (std::size_t k = 0; k < directory.size(); ++k) {
    auto byte = plan.read(kHeaderPage, k);
    if (!byte) return std::unexpected(byte.error());
    directory[k] = *byte;
  }

  for (std::size_t e = 0; e < kDirectoryEntries; ++e) {
    std::uint8_t* entry = directory.data() + e * kDirectoryEntryLen;
    const std::uint32_t key = common::load_be32(entry);
    if (is_collection(entry[0])) {
      const std::uint16_t page = common::load_be16(entry + 6);
      auto low = plan.read(page, kLocatorOffset);
      if (!low) return std::unexpected(low.error());
      auto high = plan.read(page, kLocatorOffset + 1);
      if (!high) return std::unexpected(high.error());
      const Collection where = locate(page, static_cast<std::uint16_t>(*low | (*high << 8)));
      if (counts.empty()) continue;
      for (std::uint32_t j = 0; j < kCollectionSize; ++j) {
        const ItemCount* count = find_count(counts, key | j);
        if (count == nullptr) continue;
        // 0x00 and 0xFF mean "no item" in a collection.
        if (count->count > 0xFE) {
          return std::unexpected(CharacterError{.kind = CharacterError::Kind::CountOutOfRange, .item = *count});
        }
        if (auto ok = plan.write(where.page, where.start + j, static_cast<std::uint8_t>(count->count)); !ok) {
          return std::unexpected(ok.error());
        }
      }
    } else if (const ItemCount* count = find_count(counts, plain_item_key(key))) {
      if (count->count > 0xFF) {
        return std::unexpected(CharacterError{.kind = CharacterError::Kind::CountOutOfRange, .item = *count});
      }
      entry[1] = static_cast<std::uint8_t>(count->count);
      entry[4] |= 0x01;
    }
  }
  for (std::size_t k = 0; k < directory.size(); ++k) {
    if (auto ok = plan.write(kHeaderPage, k, directory[k]); !ok) return std::unexpected(ok.error());
  }

  // A collection whose count bytes overlap the header page's version or character number
  // would change them; such a layout is refused rather than written.
  for (std::size_t offset : {kFirmwareMinorOffset, kFirmwareMajorOffset, kUnitIdOffset}) {
    auto current = cache.read_byte(kHeaderPage, offset);
    if (!current) return std::unexpected(flash_error(current.error()));
    if (plan.planned(kHeaderPage, offset).value_or(*current) != *current) {
      return std::unexpected(CharacterError{.kind = CharacterError::Kind::ProtectedBytes});
    }
  }
  return plan.apply();
}

}  // namespace pocklet_flash
