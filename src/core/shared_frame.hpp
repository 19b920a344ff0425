#pragma once
// The LCD picture on its way from the emulation thread to the window: one 19,698-byte
// frame behind a lock, a generation counter the window compares to see whether a new picture
// arrived, and the window's repaint request (thread-safe; may be empty).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/lcd_frame.hpp"

namespace core {

struct SharedFrame {
  std::mutex lock;
  LcdFrame pixels{};
  std::atomic<std::uint64_t> generation{0};
  std::function<void()> request_repaint;

  // A copy of the current picture, taken under the lock.
  LcdFrame copy() {
    std::lock_guard guard(lock);
    return pixels;
  }
};

// Copies the whole pixels of `frame` that fit (at most `pixel_count`) into the shared frame,
// then counts a generation and asks for a repaint. Cannot fail.
inline void store_lcd_frame(SharedFrame& shared, const LcdFrame& frame, std::size_t pixel_count) {
  const std::size_t bytes = std::min(pixel_count * 3, kLcdFrameBytes);
  {
    std::lock_guard guard(shared.lock);
    std::copy_n(frame.begin(), bytes, shared.pixels.begin());
  }
  shared.generation.fetch_add(1, std::memory_order_release);
  if (shared.request_repaint) shared.request_repaint();
}

// The frame sink the emulation thread hands to the LCD.
inline FrameSink frame_sink_for(std::shared_ptr<SharedFrame> shared) {
  return [shared = std::move(shared)](const LcdFrame& frame, std::size_t pixel_count) {
    store_lcd_frame(*shared, frame, pixel_count);
  };
}

}  // namespace core
