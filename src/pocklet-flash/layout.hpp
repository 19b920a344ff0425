#pragma once
// Where the flash keeps what every program reads from it: the page geometry and the header
// page's offsets. Plain constants with no dependency, so the built-in firmware images are
// composed from the same definitions the page cache reads them with.

#include <cstddef>
#include <cstdint>

namespace pocklet_flash {

inline constexpr std::size_t kFlashPageSize = 4096;
inline constexpr std::uint16_t kPageCount = 512;  // 2,097,152 bytes in all
inline constexpr std::size_t kFlashSize = std::size_t{kPageCount} * kFlashPageSize;
inline constexpr std::uint16_t kHeaderPage = 511;
// Inside the header page: firmware version minor at 2468, major at 2469; character number at 2472.
inline constexpr std::size_t kFirmwareMinorOffset = 2468;
inline constexpr std::size_t kFirmwareMajorOffset = 2469;
inline constexpr std::size_t kUnitIdOffset = 2472;

}  // namespace pocklet_flash
