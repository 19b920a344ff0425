#pragma once
// The machine's pins with infrared light added: the receiver's input (port 4 bit 1, low while
// light arrives and the receiver is enabled) on top of the button pins, and the LED (the
// carrier bit) and the receiver enable (port 1 bit 6) reported to the IR port when they change.

#include <algorithm>
#include <cstdint>
#include <memory>

#include "core/ir_replay.hpp"
#include "core/pins.hpp"

namespace core {

class IrPins final : public PinsProvider {
 public:
  static constexpr std::uint64_t kLedBit = 0;
  static constexpr std::uint64_t kEnableBit = 22;
  static constexpr std::uint64_t kEvalInterval = 256;  // ticks between looks at the link (16 us)

  // `port` must outlive the adapter (the link outlives the machine that owns the adapter).
  IrPins(std::unique_ptr<PinsProvider> inner, IrReplay& port) : inner_(std::move(inner)), port_(port) {}

  const PinInputs& read_pins(std::uint64_t t) override;
  void output_changed(PinLevels levels, std::uint64_t t) override;
  // The link is looked at every kEvalInterval ticks while a peer is linked or the port has
  // light still to play; otherwise its level cannot change until a link or an edge comes,
  // which wakes the emulation thread and is looked at when the next run starts.
  std::uint64_t quiet_until(std::uint64_t t) const override {
    const std::uint64_t inner = inner_->quiet_until(t);
    return port_.active() ? std::min(state_.next_eval, inner) : inner;
  }
  // The look that plays the port's next scheduled edge.
  std::uint64_t next_input_change(std::uint64_t t) const override;
  // led, enabled, level (one byte each), next_eval (64-bit), then the inner provider's part.
  void write_snapshot(SnapshotWriter& w) const override;
  void read_snapshot(SnapshotReader& r) override;
  void apply_snapshot() override;

 private:
  struct State {
    std::uint64_t next_eval = 0;
    std::uint8_t led = 0;
    std::uint8_t enabled = 1;
    std::uint8_t level = 0;
  };
  std::unique_ptr<PinsProvider> inner_;
  IrReplay& port_;
  State state_;
  State staged_;
  PinInputs inputs_{};
};

}  // namespace core
