#pragma once
// The desktop's buttons as pins: port 0 carries buttons 0-7 and port 1 buttons 8-13, active
// low and always driven; the other ports are left undriven.

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/pins.hpp"
#include "core/watched_value.hpp"

namespace core {

// Bit n set while handheld button n is pressed; written by the window (the whole word, once
// per frame), read by the machine. A store that changes the word wakes a sleeping emulation
// thread, so a press reaches the machine at once.
using Buttons = WatchedValue<std::uint16_t>;

class ButtonPins final : public PinsProvider {
 public:
  // Holding left and menu (0x24) until machine time `boot_hold_deadline` boots the firmware
  // into its PC-connection mode.
  ButtonPins(std::shared_ptr<Buttons> buttons, std::shared_ptr<std::atomic<std::uint64_t>> boot_hold_deadline)
      : buttons_(std::move(buttons)), boot_hold_deadline_(std::move(boot_hold_deadline)) {}

  const PinInputs& read_pins(std::uint64_t t) override {
    std::uint16_t b = buttons_->load(std::memory_order_relaxed);
    if (t < boot_hold_deadline_->load(std::memory_order_relaxed)) b |= 0x24;
    if (!cache_valid_ || b != last_buttons_) {
      cache_ = PinInputs{};
      cache_[0] = static_cast<std::uint8_t>(~b);
      cache_[1] = 0xFF;
      cache_[2] = static_cast<std::uint8_t>(~(b >> 8) & 0x3F);
      cache_[3] = 0x3F;
      cache_valid_ = true;
      last_buttons_ = b;
    }
    return cache_;
  }
  void output_changed(PinLevels, std::uint64_t) override {}
  // Only the end of the boot hold changes the pins by itself; a press is seen when the next
  // run starts.
  std::uint64_t quiet_until(std::uint64_t t) const override {
    const std::uint64_t deadline = boot_hold_deadline_->load(std::memory_order_relaxed);
    return t < deadline ? deadline : UINT64_MAX;
  }
  void write_snapshot(SnapshotWriter&) const override {}
  void read_snapshot(SnapshotReader&) override {}

 private:
  std::shared_ptr<Buttons> buttons_;
  std::shared_ptr<std::atomic<std::uint64_t>> boot_hold_deadline_;
  PinInputs cache_{};
  bool cache_valid_ = false;
  std::uint16_t last_buttons_ = 0;
};

}  // namespace core
