#pragma once
// The handheld's character as the online world exchanges it: a fixed 4904-byte record built
// from the flash (header page and collection pages) before an upload, and written back into
// the page cache after a download.
//
// Header page (511): bytes 0..2399 are the item directory, 200 entries of 12 bytes; bytes
// 2400..4095 the character state (firmware version minor/major at 2468/2469, the character
// number, "unit id", at 2472).
//
// Directory entry: byte 0 type, byte 1 count (plain entries), bytes 0..3 big-endian are the
// entry key, byte 4 bit 0 "holds items", bytes 6..7 big-endian the collection page (types
// 0x04, 0x19, 0x1A, 0x1B). A plain entry's item key is its key with byte 1 cleared; type 0x07
// is plain but left out of the key table. A collection page P holds at 144..145 a little-endian
// locator: low 12 bits an offset, high 4 bits a page delta; the 256 count bytes of the
// collection start at that offset of page P + delta (0x00 and 0xFF mean "no item").
//
// Record layout:
//   0     1696  character state (header page 2400..4095; version at 68..69, unit id at 72)
//   1696  1     number of collected items, at most 255
//   1697  7     zero
//   1704  1600  count table: 200 x {key u32 LE, count u32 LE}, zero past the collected items
//   3304  1600  key table: 200 x {key & 0xFF, 0, (key >> 16) u16 LE, 4 zero bytes}

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "pocklet-flash/cache.hpp"

namespace pocklet_flash {

inline constexpr std::size_t kCharacterRecordLen = 4904;
inline constexpr std::size_t kStateOffset = 2400;  // in the header page
inline constexpr std::size_t kStateLen = 1696;
inline constexpr std::size_t kDirectoryEntries = 200;
inline constexpr std::size_t kDirectoryEntryLen = 12;
inline constexpr std::size_t kRecordItemCountOffset = 1696;
inline constexpr std::size_t kRecordCountTableOffset = 1704;
inline constexpr std::size_t kRecordKeyTableOffset = 3304;
inline constexpr std::size_t kItemTableEntries = 200;
inline constexpr std::size_t kRecordFirmwareOffset = kFirmwareMinorOffset - kStateOffset;  // 68
inline constexpr std::size_t kRecordUnitIdOffset = kUnitIdOffset - kStateOffset;           // 72
inline constexpr std::uint8_t kMaxUnitId = 7;

using CharacterRecord = std::array<std::uint8_t, kCharacterRecordLen>;

// The unit id and the firmware version a record carries (record bytes 72 and 68..69).
inline std::uint8_t record_unit_id(const CharacterRecord& record) { return record[kRecordUnitIdOffset]; }
inline FirmwareVersion record_firmware_version(const CharacterRecord& record) {
  return {record[kRecordFirmwareOffset + 1], record[kRecordFirmwareOffset]};
}

// A character can be read only from firmware 1.9 up to 1.255.
constexpr bool firmware_supports_character(FirmwareVersion version) {
  return version.major == 1 && version.minor >= 9;
}

struct ItemCount {
  std::uint32_t key;
  std::uint32_t count;
  friend constexpr bool operator==(const ItemCount&, const ItemCount&) = default;
};

struct CharacterError {
  enum class Kind : std::uint8_t {
    UnsupportedFirmware,  // "unsupported firmware version {major}.{minor}"
    InvalidUnitId,        // "invalid unit id: {unit}"
    Flash,                // "flash error" (`cache` holds the cache's error)
    ItemTableOverflow,    // "item table overflow"
    // A downloaded record that does not belong to this handheld; refused before any byte is
    // written, so the firmware version and the character number never change.
    UnitIdMismatch,    // "record is for character {record unit} but the handheld holds character {unit}"
    FirmwareMismatch,  // "record was made for firmware {record version} but the handheld runs {version}"
    // A count the flash cannot hold (a collection byte must be 1..254, a plain entry's 1..255);
    // written as its low byte it would change or erase the item.
    CountOutOfRange,  // "item {key:#010x} count {count} does not fit"
    // A collection whose count bytes overlap the version or character number of the header
    // page would change them through the write-back.
    ProtectedBytes,  // "record would change the firmware version or character number"
  };
  Kind kind;
  FirmwareVersion version{};         // UnsupportedFirmware; FirmwareMismatch: the handheld's
  FirmwareVersion record_version{};  // FirmwareMismatch: the record's
  std::uint8_t unit = 0;             // InvalidUnitId; UnitIdMismatch: the handheld's
  std::uint8_t record_unit = 0;      // UnitIdMismatch: the record's
  ItemCount item{};                  // CountOutOfRange
  CacheError cache{CacheError::Kind::InvalidPage, {}};  // Flash

  static CharacterError unsupported_firmware(FirmwareVersion v) { return {.kind = Kind::UnsupportedFirmware, .version = v}; }
  static CharacterError invalid_unit_id(std::uint8_t unit) { return {.kind = Kind::InvalidUnitId, .unit = unit}; }
  static CharacterError flash(CacheError error) { return {.kind = Kind::Flash, .cache = error}; }
};
std::string character_error_message(const CharacterError& error);

// Builds the record from the cache: firmware 1.9..1.255 required, unit id 0..7 required, then
// the directory walk (plain entries and collections). More than 200 items are cut to 200 (the
// count byte says up to 255). Reads go through the cache; nothing is written.
std::expected<CharacterRecord, CharacterError> character_read_from_cache(FlashCache& cache);

// Writes a downloaded record into the cache: the character state into the header page, the
// counts of the record's count table into the directory's plain entries and the collections
// (entries whose key or count is 0 are skipped, so those items stay as they are). The record
// is checked first against the handheld (same unit id, same firmware version, every count
// storable); a refused record writes nothing. Changes only the cache: pages become dirty only
// where bytes change. All bytes are worked out and their pages fetched before the first one is
// stored, so a device failure also leaves the cache unchanged.
std::expected<void, CharacterError> character_write_to_cache(FlashCache& cache, const CharacterRecord& record);

// The counts a record's count table lists (its first byte-1696 entries, at most 200), leaving
// out entries whose key or count is 0: the items a write-back changes.
std::vector<ItemCount> record_item_counts(const CharacterRecord& record);

// Fills record byte 1696 with min(counts, 255), the count table with the first 200 counts and
// the key table with the first 200 keys; the rest of both tables is zeroed.
void write_item_tables(std::span<const ItemCount> counts, std::span<const std::uint32_t> keys,
                       CharacterRecord& record);

}  // namespace pocklet_flash
