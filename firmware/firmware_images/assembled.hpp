#pragma once
// The binaries assembled from asm/ at build time (embedded by embed.cmake).

#include <cstdint>
#include <span>

namespace firmware_images::assembled {

std::span<const std::uint8_t> otp();   // 16,384 bytes
std::span<const std::uint8_t> code();  // 32,768 bytes: flash pages 8-15

}  // namespace firmware_images::assembled
