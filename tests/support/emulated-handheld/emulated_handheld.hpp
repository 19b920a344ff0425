#pragma once
// An emulated handheld reached over its USB endpoint: waiting until libpocklet lists it, and
// its character record as the in-process route reads it.
#include <chrono>
#include <expected>
#include <string>
#include <thread>

#include "libpocklet/pocklet.h"
#include "pocklet-device/device_backend.hpp"
#include "pocklet-device/device_error.hpp"
#include "pocklet-flash/cache.hpp"
#include "pocklet-flash/character.hpp"

namespace pocklet_test {

// True once libpocklet lists exactly one handheld (the firmware is on the bus) within `limit`.
inline bool wait_for_one_handheld(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pocklet_handheld** list = nullptr;
    const int n = pocklet_handheld_create_all(&list);
    pocklet_handheld_destroy_all(list);
    if (n == 1) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The character record as the in-process route reads it now, or why it cannot be read. The
// endpoint serves one client at a time and notices a closed one a moment later, so a refused
// open is tried again for a while.
inline std::expected<pocklet_flash::CharacterRecord, std::string> read_record_in_process() {
  auto backend = pocklet_device::DeviceBackend::open_in_process();
  for (int attempt = 0; !backend && attempt < 100; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    backend = pocklet_device::DeviceBackend::open_in_process();
  }
  if (!backend) return std::unexpected(std::string(pocklet_device::device_error_message(backend.error())));
  pocklet_flash::FlashCache cache(std::move(*backend));
  auto record = pocklet_flash::character_read_from_cache(cache);
  if (!record) return std::unexpected(pocklet_flash::character_error_message(record.error()));
  return *record;
}

}  // namespace pocklet_test
