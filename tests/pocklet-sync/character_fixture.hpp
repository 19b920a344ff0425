#pragma once
// A small character for the handheld stand-ins: firmware 1.9, character 3, one plain item
// (count 5) and three collections on pages 10, 20 and 30 (one item each, count 7). A
// download that raises all four counts dirties exactly pages 10, 20, 30 and 511.

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "pocklet-device/device_backend.hpp"
#include "pocklet-flash/character.hpp"

namespace sync_test {

using Page = pocklet_device::Page;

inline constexpr std::uint8_t kCharacter = 3;
inline constexpr std::uint32_t kPlainItem = 0x01000010;
inline constexpr std::array<std::uint16_t, 3> kCollectionPages = {10, 20, 30};
inline constexpr std::array<std::uint32_t, 3> kCollectionItems = {0x04000101, 0x04000201, 0x04000301};

// The pages of the character; every other page of the handheld is irrelevant to it.
inline std::map<std::uint16_t, Page> character_pages(std::uint8_t fw_major = 1, std::uint8_t fw_minor = 9) {
  std::map<std::uint16_t, Page> pages;
  Page header{};
  header[2468] = fw_minor;
  header[2469] = fw_major;
  header[2472] = kCharacter;
  for (std::size_t i = 2400; i < 4096; ++i) {
    if (i != 2468 && i != 2469 && i != 2472) header[i] = static_cast<std::uint8_t>(i % 7 == 0 ? i : 0);
  }
  // Plain entry: type 0x01, count 5, key bytes 0x00 0x10, marked as holding items.
  header[0] = 0x01, header[1] = 5, header[2] = 0x00, header[3] = 0x10, header[4] = 0x01;
  for (std::size_t c = 0; c < kCollectionPages.size(); ++c) {
    std::uint8_t* entry = header.data() + 12 * (c + 1);
    entry[0] = 0x04;
    entry[2] = static_cast<std::uint8_t>(c + 1);
    entry[6] = static_cast<std::uint8_t>(kCollectionPages[c] >> 8);
    entry[7] = static_cast<std::uint8_t>(kCollectionPages[c]);
    Page collection{};
    collection[144] = 0x00, collection[145] = 0x02;  // locator 0x0200: offset 0x200, same page
    collection[0x200 + 1] = 7;
    pages[kCollectionPages[c]] = collection;
  }
  pages[511] = header;
  return pages;
}

inline pocklet_device::DeviceBackend character_backend(std::uint8_t fw_major = 1, std::uint8_t fw_minor = 9) {
  pocklet_device::MockPages mock;
  mock.pages = character_pages(fw_major, fw_minor);
  return pocklet_device::DeviceBackend(std::move(mock));
}

// The record the session uploads for these pages.
inline pocklet_flash::CharacterRecord uploaded_record() {
  pocklet_flash::FlashCache cache(character_backend());
  return pocklet_flash::character_read_from_cache(cache).value();
}

// What the server hands back after the game: every count raised, one state byte changed.
inline pocklet_flash::CharacterRecord downloaded_record(pocklet_flash::CharacterRecord record) {
  const std::size_t items = record[1696];
  for (std::size_t i = 0; i < items && i < 200; ++i) {
    std::uint8_t* entry = record.data() + 1704 + 8 * i;
    const std::uint32_t key = entry[0] | (entry[1] << 8) | (entry[2] << 16) | (std::uint32_t{entry[3]} << 24);
    entry[4] = static_cast<std::uint8_t>(key == kPlainItem ? 6 : 9);
  }
  record[200] ^= 0x5A;
  return record;
}

}  // namespace sync_test
