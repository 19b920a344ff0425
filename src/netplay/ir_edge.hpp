#pragma once
// One change of infrared light on the sender's edge timeline. On every wire it is a 9-byte
// record: the time in nanoseconds, 64-bit little-endian, then the level byte.

#include <cstddef>
#include <cstdint>

namespace netplay {

struct IrEdge {
  std::uint64_t time = 0;  // nanoseconds on the sender's edge timeline
  std::uint8_t level = 0;  // 0 dark, 1 lit
  friend bool operator==(const IrEdge&, const IrEdge&) = default;
};

inline constexpr std::size_t kIrEdgeWireSize = 9;

}  // namespace netplay
