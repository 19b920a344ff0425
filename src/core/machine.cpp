#include "core/machine.hpp"

#include <algorithm>

#include "core/rtc.hpp"
#include "core/sound.hpp"
#include "core/timers.hpp"

namespace core {
namespace {

// The provider of a machine built without one: nothing outside drives any pin.
class UndrivenPins final : public PinsProvider {
 public:
  const PinInputs& read_pins(std::uint64_t) override { return inputs_; }
  void output_changed(PinLevels, std::uint64_t) override {}
  void write_snapshot(SnapshotWriter&) const override {}
  void read_snapshot(SnapshotReader&) override {}

 private:
  PinInputs inputs_{};
};

}  // namespace

Machine::Machine(ExternalBus external, std::unique_ptr<PinsProvider> pins, std::unique_ptr<AudioSink> audio)
    : soc_(std::move(external)), pins_(std::move(pins)), audio_(std::move(audio)) {
  soc_.set_cycle_clock(&cpu_.cycles);
}

std::expected<std::unique_ptr<Machine>, ImageSizeError> Machine::create(
    std::span<const std::uint8_t> otp, std::span<const std::uint8_t> flash, FrameSink frame_sink,
    std::unique_ptr<PinsProvider> pins, std::unique_ptr<AudioSink> audio) {
  auto external = ExternalBus::create(otp, flash, std::move(frame_sink));
  if (!external) return std::unexpected(external.error());
  if (!audio) audio = std::make_unique<SilentSink>();
  if (!pins) pins = std::make_unique<UndrivenPins>();
  std::unique_ptr<Machine> m(new Machine(std::move(*external), std::move(pins), std::move(audio)));
  m->audio_->set_clock(kSystemClockHz);
  const std::uint8_t lo = m->soc_.interrupt_window_read(0x7FFC);
  const std::uint8_t hi = m->soc_.interrupt_window_read(0x7FFD);
  m->cpu_.PC = static_cast<std::uint16_t>(lo | (hi << 8));
  return m;
}

void Machine::refresh_pins(std::uint64_t t) {
  GpioPorts& ports = soc_.ports;
  ports.carrier = soc_.timers.enabled(0) && (ports.edge_control & 0x01);
  const GpioPorts::Refresh r = ports.refresh(pins_->read_pins(t));
  pins_->output_changed(r.levels, t);
  if (r.port0_changed) soc_.interrupts.request_interrupt(irq::kPort0Change);
  if (r.edge_fired) soc_.interrupts.request_interrupt(irq::kPortEdge);
}

void Machine::enter_interrupt(bool was_in_service) {
  serve_interrupts(soc_.interrupts, was_in_service, cpu_, soc_);
}

void Machine::service_devices(std::uint64_t t, bool all, bool eager_timers) {
  if (all || t >= due_.rtc) {
    advance_rtc(soc_.rtc, soc_.interrupts, t);
    due_.rtc = soc_.rtc.next_second();
  } else {
    soc_.rtc.note_step(t);
  }
  if (all || t >= due_.base_timer) {
    advance_base_timer(soc_.base_timer, soc_.interrupts, t);
    due_.base_timer = soc_.base_timer.next_due_time();
  } else {
    soc_.base_timer.note_step(t);
  }
  // Between overflows a run of the timers only moves their counts, which a later run moves
  // the same way; `step` still runs them at once so that their counts are always current.
  // After a register write the settings may have changed: the overflow is computed afresh.
  const bool timers_running = soc_.timers_running();
  const bool overflow_due = all ? cpu_.cycles >= soc_.timers.next_overflow() : t >= due_.timers;
  bool overflow_moved = all;
  if (timers_running && (eager_timers || overflow_due)) {
    soc_.run_timers_to(cpu_.cycles);
    overflow_moved = true;
  } else {
    soc_.skip_timers(cpu_.cycles);
  }
  if (overflow_moved) {
    const std::uint64_t overflow = timers_running ? soc_.timers.next_overflow() : UINT64_MAX;
    due_.timers = overflow == UINT64_MAX ? UINT64_MAX : 2 * overflow;
  }
  // A request that arrives between two due checks is looked for when the next run starts.
  if (all || t >= due_.usb) {
    usb_link_.service(soc_.usb, cpu_.cycles);
    const std::uint64_t usb = usb_link_.next_service(soc_.usb, cpu_.cycles);
    due_.usb = usb == UINT64_MAX ? UINT64_MAX : 2 * usb;
  }
  if (soc_.usb.wants_interrupt()) soc_.interrupts.request_interrupt(irq::kUsb);
  if (audio_muted_) {
    due_.audio = UINT64_MAX;
  } else if (all || t >= due_.audio) {
    if (audio_->sample_due(t)) audio_->push_sample(soc_.psg.mix_sample());
    due_.audio = audio_->next_sample_time();
  }
  // The pins provider is asked only where its answer may change: when it said so, after a
  // register write (the levels may change) and at the start of a run (outside inputs).
  if (all || t >= due_.pins) {
    refresh_pins(t);
    due_.pins = pins_->quiet_until(t);
  }
  next_due_ = due_.earliest();
}

void Machine::note_quiet_step(std::uint64_t t) {
  soc_.rtc.note_step(t);
  soc_.base_timer.note_step(t);
  soc_.skip_timers(cpu_.cycles);
  // The USB block asks for its interrupt for as long as its condition holds.
  if (soc_.usb.wants_interrupt()) soc_.interrupts.request_interrupt(irq::kUsb);
}

void Machine::step() {
  const bool was_in_service = soc_.interrupts.in_service();
  cpu::step(cpu_, soc_);
  (void)soc_.take_register_writes();
  service_devices(2 * cpu_.cycles, true, true);
  if (soc_.interrupts.pending() != 0) enter_interrupt(was_in_service);
}

inline void Machine::finish_step(bool was_in_service) {
  const std::uint64_t t = 2 * cpu_.cycles;
  const bool written = soc_.take_register_writes();
  if (written || t >= next_due_) [[unlikely]] {
    service_devices(t, written, false);
  } else {
    note_quiet_step(t);
  }
  if (soc_.interrupts.pending() != 0) enter_interrupt(was_in_service);
}

inline void Machine::scheduled_step() {
  const bool was_in_service = soc_.interrupts.in_service();
  cpu::step(cpu_, soc_);
  finish_step(was_in_service);
}

// Entered with nothing pending and no USB interrupt wanted. Until a step writes a register,
// starts waiting or reaches the next due event, every step would only note the time: no
// device is serviced, so no interrupt is requested and nothing becomes pending (an RTI ends
// the service but pends nothing; the row ends there, so the in-service flag at the start of
// the last step is the one it had when the row began). Those steps run back to back in the
// CPU's own loop; the last one is finished as any step is, and its notes stand for the ones
// before it. The timers are marked as lagging first, so a timer register access in between
// brings them up to its instruction.
void Machine::run_quiet(std::uint64_t cycle_target) {
  const std::uint64_t stop = std::min(cycle_target, next_due_ / 2 + (next_due_ & 1));
  soc_.skip_timers(cpu_.cycles);
  soc_.begin_quiet_row(stop);
  const bool was_in_service = soc_.interrupts.in_service();
  const std::uint64_t last_start = cpu::run_row(cpu_, soc_, [](const St2205u& soc) { return soc.quiet_row_end(); });
  // The note of the step before the last: the clock keeps it when the last step completes
  // a second.
  soc_.rtc.note_step(2 * last_start);
  finish_step(was_in_service);
}

void Machine::skip_waiting(std::uint64_t cycle_target) {
  hand_over_waiting_samples(cycle_target);
  const std::uint64_t due_cycle = next_due_ / 2 + (next_due_ & 1);
  const std::uint64_t stop = std::min(due_cycle, cycle_target);
  if (stop <= cpu_.cycles + 1) return;
  // The waiting steps up to `stop` - 1 each add one cycle and find nothing due.
  cpu_.cycles = stop - 1;
  note_quiet_step(2 * cpu_.cycles);
}

// Every step in a row of waiting steps that reaches a sound sample and no other event would
// only hand the sink one sample, of the same mix (nothing changes the sound while the CPU
// waits and no device is serviced), and note the time, which the row's last step notes again.
// So the samples are handed over here, each after asking the sink at the time of the step
// that would have taken it, as that step would.
void Machine::hand_over_waiting_samples(std::uint64_t cycle_target) {
  const std::uint64_t other = due_.earliest_but_audio();
  const std::uint64_t other_step = other / 2 + (other & 1);
  if (other_step <= cpu_.cycles + 1) return;
  const std::uint64_t last_step = std::min(cycle_target, other_step - 1);
  std::uint64_t step = due_.audio / 2 + (due_.audio & 1);
  if (step <= cpu_.cycles || step > last_step) return;
  const float sample = soc_.psg.mix_sample();
  do {
    if (audio_->sample_due(2 * step)) audio_->push_sample(sample);
    due_.audio = audio_->next_sample_time();
    step = due_.audio / 2 + (due_.audio & 1);
  } while (step > cpu_.cycles && step <= last_step);
  next_due_ = std::min(other, due_.audio);
}

void Machine::run_until(std::uint64_t cycle_target) {
  if (cpu_.cycles >= cycle_target) return;
  // A run starts with every device serviced: buttons and USB requests that came from
  // outside since the last run are seen here.
  step();
  continue_until(cycle_target);
}

void Machine::continue_until(std::uint64_t cycle_target) {
  while (cpu_.cycles < cycle_target) {
    if (soc_.interrupts.pending() == 0) {
      if (cpu_.waiting) {
        skip_waiting(cycle_target);
      } else if (!soc_.usb.wants_interrupt()) {
        run_quiet(cycle_target);
        continue;
      }
    }
    scheduled_step();
  }
}

std::uint64_t Machine::idle_until() const {
  if (!cpu_.waiting || soc_.interrupts.pending() != 0 || soc_.usb.wants_interrupt()) return cpu_.cycles;
  // Only an enabled source ends the wait; a disabled one is forgotten when requested.
  const std::uint16_t enabled = soc_.interrupts.enables();
  const auto on = [enabled](int source) { return (enabled >> request_bit_of(source) & 1) != 0; };
  std::uint64_t t = pins_->next_input_change(time());  // machine ticks from here on
  if (on(irq::kBaseTimer)) t = std::min(t, soc_.base_timer.next_interrupt_time());
  if (on(irq::kRtc)) t = std::min(t, soc_.rtc.next_interrupt_time());
  std::uint8_t timers = 0;
  for (int n = 0; n < kTimerCount; ++n) timers = static_cast<std::uint8_t>(timers | (on(irq::kTimer0 + n) ? 1 << n : 0));
  std::uint64_t cycle = soc_.timers.next_overflow(timers);
  cycle = std::min(cycle, usb_link_.next_service(soc_.usb, cpu_.cycles));
  // Ticks to the cycle that reaches them.
  if (t != UINT64_MAX) cycle = std::min(cycle, t / 2 + (t & 1));
  return std::max(cycle, cpu_.cycles);
}

bool Machine::sound_steady() const {
  std::uint8_t ticking = 0;
  for (int n = 0; n < kTimerCount; ++n) {
    const auto timer = static_cast<std::uint8_t>(1 << n);
    if (soc_.timers.next_overflow(timer) != UINT64_MAX) ticking = static_cast<std::uint8_t>(ticking | timer);
  }
  return soc_.psg.steady(ticking);
}

void Machine::set_audio_muted(bool muted) {
  if (muted == audio_muted_) return;
  audio_muted_ = muted;
  if (!muted) audio_->reset_time_base(time());
  due_.audio = muted ? UINT64_MAX : audio_->next_sample_time();
  next_due_ = due_.earliest();
}

void Machine::write_snapshot_soc(SnapshotWriter& w) const {
  w.u64(cpu_.cycles);
  w.u8(cpu_.SP);
  w.u16(cpu_.PC);
  w.u8(cpu_.A);
  w.u8(cpu_.X);
  w.u8(cpu_.Y);
  w.u8(cpu::status_byte(cpu_));
  w.flag(cpu_.waiting);
  soc_.write_fixed_snapshot(w);
  pins_->write_snapshot(w);
  BaseTimer base_timer = soc_.base_timer;  // as it would be had it been given every step
  base_timer.catch_up(time());
  base_timer.save(w);
  soc_.current_timers().save(w);
  soc_.psg.save(w);
  soc_.write_multiplier_snapshot(w);
  soc_.interrupts.save(w);
  soc_.rtc.save(w);
  soc_.external().write_snapshot(w);
}

std::vector<std::uint8_t> Machine::save_snapshot() const {
  std::vector<std::uint8_t> out;
  out.reserve(2'200'000);
  SnapshotWriter w(out);
  w.bytes(kSnapshotMagic);
  w.u16(kSnapshotVersion);
  write_snapshot_soc(w);
  return out;
}

std::vector<std::uint8_t> Machine::slot_snapshot() const {
  std::vector<std::uint8_t> out = save_snapshot();
  if (!soc_.usb.untouched()) {
    SnapshotWriter w(out);
    w.bytes(kSlotUsbPartTag);
    soc_.usb.save(w);
  }
  return out;
}

std::expected<void, SnapshotError> Machine::read_snapshot(std::span<const std::uint8_t> bytes) {
  return read_snapshot_parts(bytes, false);
}

std::expected<void, SnapshotError> Machine::read_slot_snapshot(std::span<const std::uint8_t> bytes) {
  return read_snapshot_parts(bytes, true);
}

std::expected<void, SnapshotError> Machine::read_snapshot_parts(std::span<const std::uint8_t> bytes, bool usb_part) {
  using Kind = SnapshotError::Kind;
  if (bytes.size() < kSnapshotMagic.size()) return std::unexpected(SnapshotError{Kind::Truncated, 0, {}});
  if (!std::equal(kSnapshotMagic.begin(), kSnapshotMagic.end(), bytes.begin())) {
    return std::unexpected(SnapshotError{Kind::NotASavestate, 0, {}});
  }
  SnapshotReader r(bytes.subspan(kSnapshotMagic.size()));
  const std::uint16_t version = r.u16();
  if (r.failed()) return std::unexpected(*r.error());
  if (version != kSnapshotVersion) return std::unexpected(SnapshotError{Kind::UnsupportedVersion, version, {}});

  cpu::Wdc65c02 cpu{};
  cpu.cycles = r.u64();
  cpu.SP = r.u8();
  cpu.PC = r.u16();
  cpu.A = r.u8();
  cpu.X = r.u8();
  cpu.Y = r.u8();
  cpu::set_status_byte(cpu, r.u8());
  cpu.waiting = r.flag();

  // Everything goes into a copy; blocks that snapshots do not hold keep their current state.
  // The flash content is left out of the copy: the snapshot holds all of it.
  std::vector<std::uint8_t> flash = soc_.external().flash().lend_contents();
  St2205u staged = soc_;
  soc_.external().flash().return_contents(std::move(flash));
  staged.read_fixed_snapshot(r);
  pins_->read_snapshot(r);
  staged.base_timer.load(r);
  staged.timers.load(r);
  staged.timers_restored();
  staged.psg.load(r);
  staged.read_multiplier_snapshot(r);
  staged.interrupts.load(r);
  staged.rtc.load(r);
  staged.external().read_snapshot(r);
  if (r.failed()) return std::unexpected(*r.error());
  if (usb_part && r.remaining() >= kSlotUsbPartTag.size()) {
    std::array<std::uint8_t, kSlotUsbPartTag.size()> tag{};
    SnapshotReader tail = r;
    tail.bytes(tag);
    if (tag == kSlotUsbPartTag) {
      staged.usb.load(tail);
      if (tail.failed()) return std::unexpected(*tail.error());
      r = tail;
    }
  }
  if (r.remaining() != 0) return std::unexpected(SnapshotError{Kind::TrailingBytes, 0, {}});

  cpu_ = cpu;
  soc_ = std::move(staged);
  pins_->apply_snapshot();
  audio_->reset_time_base(time());
  look_at_every_device();  // every device is looked at in the next step
  soc_.external().lcd().lcd_frame_rgb();
  return {};
}

}  // namespace core
