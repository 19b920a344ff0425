/*
 * Lays the infrared receiver and LED over an inner pins provider. Inputs come from the inner
 * provider and get the receiver bit added; outputs are compared with the last LED and enable
 * levels, and only changes go to the port.
 */
#include "core/ir_pins.hpp"

namespace core {

const PinInputs& IrPins::read_pins(std::uint64_t t) {
  inputs_ = inner_->read_pins(t);
  // Between looks the last level is held, so light may show up to kEvalInterval ticks late.
  if (t >= state_.next_eval) {
    state_.next_eval = t + kEvalInterval;
    state_.level = port_.level_at(t);
  }
  // Port 4: level byte 8, driven mask byte 9. The receiver pulls bit 1 low while it sees light.
  const bool light = state_.level != 0 && state_.enabled != 0;
  inputs_[8] = static_cast<std::uint8_t>(light ? (inputs_[8] & ~0x02) : (inputs_[8] | 0x02));
  inputs_[9] = static_cast<std::uint8_t>(inputs_[9] | 0x02);
  return inputs_;
}

// Rounds the port's next change up to the look that will see it: with next_eval 1000 and a change
// at 1300, looks fall at 1256 and 1512, so the answer is 1512.
std::uint64_t IrPins::next_input_change(std::uint64_t t) const {
  const std::uint64_t inner = inner_->next_input_change(t);
  const std::optional<std::uint64_t> play = port_.next_change();
  if (!play) return inner;
  // Looks fall every kEvalInterval ticks from the next one on.
  const std::uint64_t look = *play <= state_.next_eval
                                 ? state_.next_eval
                                 : state_.next_eval + (*play - state_.next_eval + kEvalInterval - 1) / kEvalInterval *
                                                          kEvalInterval;
  return std::min(look, inner);
}

void IrPins::output_changed(PinLevels levels, std::uint64_t t) {
  const auto led = static_cast<std::uint8_t>((levels >> kLedBit) & 1);
  if (led != state_.led) {
    state_.led = led;
    port_.led_edge(t, led);
  }
  const auto enabled = static_cast<std::uint8_t>((levels >> kEnableBit) & 1);
  if (enabled != state_.enabled) {
    state_.enabled = enabled;
    port_.enable(t, enabled != 0);
  }
  inner_->output_changed(levels, t);
}

void IrPins::write_snapshot(SnapshotWriter& w) const {
  w.flag(state_.led != 0);
  w.flag(state_.enabled != 0);
  w.flag(state_.level != 0);
  w.u64(state_.next_eval);
  inner_->write_snapshot(w);
}

// Reads in the order write_snapshot() wrote, into staged_ only; the running state stays as it is
// until apply_snapshot().
void IrPins::read_snapshot(SnapshotReader& r) {
  staged_.led = r.flag() ? 1 : 0;
  staged_.enabled = r.flag() ? 1 : 0;
  staged_.level = r.flag() ? 1 : 0;
  staged_.next_eval = r.u64();
  inner_->read_snapshot(r);
}

// Needs a read_snapshot() before it, or state_ would take default or older staged values.
void IrPins::apply_snapshot() {
  state_ = staged_;
  inner_->apply_snapshot();
}

}  // namespace core
