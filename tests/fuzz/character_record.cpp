// Reads a character from a fuzzed flash and writes a fuzzed record back into it.
//
// Input: unit id byte, firmware minor and major bytes; up to 16 directory entries of 12 bytes;
// then patches of (u16 LE page, u16 LE offset, u8 length, bytes) laid onto the flash pages
// (page 0xFFFF patches the record that is written back instead).
// Checked: neither conversion crashes; a write-back never changes the header page's firmware
// version or character number, and a refused one leaves no page dirty.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pocklet-flash/character.hpp"

namespace {

using pocklet_device::Page;

void patch(std::uint8_t* target, std::size_t target_size, std::size_t offset, const std::uint8_t* bytes,
           std::size_t length) {
  for (std::size_t i = 0; i < length && offset + i < target_size; ++i) target[offset + i] = bytes[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  pocklet_device::MockPages pages;
  Page& header = pages.pages[pocklet_flash::kHeaderPage];
  header[pocklet_flash::kUnitIdOffset] = data[0];
  header[pocklet_flash::kFirmwareMinorOffset] = data[1];
  header[pocklet_flash::kFirmwareMajorOffset] = data[2];
  std::size_t at = 3;
  const std::size_t directory_bytes = std::min<std::size_t>(size - at, 16 * 12);
  std::copy_n(data + at, directory_bytes, header.begin());
  at += directory_bytes;

  struct RecordPatch {
    std::size_t offset, length, from;
  };
  std::vector<RecordPatch> record_patches;
  while (at + 5 <= size) {
    const std::uint16_t page = static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
    const std::size_t offset = static_cast<std::size_t>(data[at + 2] | (data[at + 3] << 8));
    const std::size_t length = std::min<std::size_t>(data[at + 4], size - at - 5);
    if (page == 0xFFFF) {
      record_patches.push_back({offset, length, at + 5});
    } else if (page < pocklet_flash::kPageCount) {
      Page& target = pages.pages[page];
      patch(target.data(), target.size(), offset, data + at + 5, length);
    }
    at += 5 + length;
  }
  const Page original_header = pages.pages[pocklet_flash::kHeaderPage];

  pocklet_flash::FlashCache cache(pocklet_device::DeviceBackend(std::move(pages)));
  auto read = pocklet_flash::character_read_from_cache(cache);
  if (read && !cache.collect_dirty_pages().empty()) std::abort();

  // Without a readable character, start from the header's own state so the write-back gets
  // past the unit id and firmware checks.
  pocklet_flash::CharacterRecord record{};
  if (read) record = *read;
  else std::copy_n(original_header.begin() + pocklet_flash::kStateOffset, pocklet_flash::kStateLen, record.begin());
  for (const auto& p : record_patches) patch(record.data(), record.size(), p.offset, data + p.from, p.length);

  auto written = pocklet_flash::character_write_to_cache(cache, record);
  if (!written && !cache.collect_dirty_pages().empty()) std::abort();
  for (std::size_t offset : {pocklet_flash::kFirmwareMinorOffset, pocklet_flash::kFirmwareMajorOffset,
                             pocklet_flash::kUnitIdOffset}) {
    auto now = cache.read_byte(pocklet_flash::kHeaderPage, offset);
    if (!now || *now != original_header[offset]) std::abort();
  }
  return 0;
}
