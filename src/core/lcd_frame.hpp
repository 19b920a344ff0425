#pragma once
// The picture the LCD hands out: 98 x 67 pixels, row-major from the top-left, three bytes
// per pixel in the order red, green, blue.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace core {

inline constexpr std::size_t kLcdWidth = 98;
inline constexpr std::size_t kLcdHeight = 67;
inline constexpr std::size_t kLcdPixelCount = kLcdWidth * kLcdHeight;  // 6,566
inline constexpr std::size_t kLcdFrameBytes = kLcdPixelCount * 3;      // 19,698

using LcdFrame = std::array<std::uint8_t, kLcdFrameBytes>;

// Receives every finished picture with its pixel count. Called on the emulation thread,
// only when the picture can have changed (display on/off, end of a memory window, contrast,
// snapshot restore); the frame is valid only during the call.
using FrameSink = std::function<void(const LcdFrame& frame, std::size_t pixel_count)>;

}  // namespace core
