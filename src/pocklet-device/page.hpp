#pragma once
// One flash page of the handheld: 4096 bytes. Pages 0..511 hold the flash; reading page 512,
// one past the last, ends a series of page writes.

#include <array>
#include <cstddef>
#include <cstdint>

namespace pocklet_device {

inline constexpr std::size_t kPageSize = 4096;
inline constexpr std::uint16_t kLastPage = 511;
inline constexpr std::uint16_t kFinishPage = 512;
using Page = std::array<std::uint8_t, kPageSize>;

}  // namespace pocklet_device
