#include "core/timers.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/interrupts.hpp"
#include "core/sound.hpp"

namespace core {
namespace {

constexpr std::uint16_t kCounterMask = 0x0FFF;
constexpr std::uint32_t kCounterSpan = 0x1000;

// Counts until the next overflow from `value`: the overflowing count is the one that finds
// the counter at 0xFFF.
std::uint32_t counts_to_overflow(std::uint16_t value) { return kCounterSpan - value; }

// Applies `counts` counts to one timer; answers whether it overflowed at least once.
// Within one run the timer's settings cannot change, so the counts reduce to arithmetic:
// after the first overflow the counter cycles from its restart value with a fixed period.
bool count(Timer& timer, std::uint64_t counts) {
  if (counts < counts_to_overflow(timer.counter)) {
    timer.counter = static_cast<std::uint16_t>(timer.counter + counts);
    return false;
  }
  const std::uint16_t restart = timer.auto_reload ? timer.reload : 0;
  const std::uint64_t after_first = counts - counts_to_overflow(timer.counter);
  timer.counter = static_cast<std::uint16_t>(restart + after_first % counts_to_overflow(restart));
  return true;
}

// Every N is a power of two: log2 N per code, -1 for the codes that never count. The
// machine runs the timers after every instruction, so this avoids dividing there.
int prescaler_shift(std::uint8_t code) {
  static constexpr std::array<int, 8> kShift{1, 2, 3, 5, 10, 12, -1, -1};
  return kShift[code & 7];
}

}  // namespace

std::uint64_t prescaler_cycles(std::uint8_t code) {
  static constexpr std::array<std::uint64_t, 8> kCycles{2, 4, 8, 32, 1024, 4096, 0, 0};
  return kCycles[code & 7];
}

std::uint8_t Timers::read(std::uint8_t reg) const {
  if (reg == kRegTimerEnable) {
    std::uint8_t bits = 0;
    for (int n = 0; n < kTimerCount; ++n) bits = static_cast<std::uint8_t>(bits | (enabled(n) ? 1 << n : 0));
    return bits;
  }
  if (reg < kRegTimer0Lo || reg > kRegTimer3Hi) return 0;
  const Timer& t = timer((reg - kRegTimer0Lo) / 2);
  if ((reg & 1) == 0) return static_cast<std::uint8_t>(t.counter);
  return static_cast<std::uint8_t>((t.auto_reload ? 0x80 : 0) | ((t.prescaler & 7) << 4) | ((t.counter >> 8) & 0x0F));
}

void Timers::write(std::uint8_t reg, std::uint8_t data) {
  if (reg == kRegTimerEnable) {
    for (int n = 0; n < kTimerCount; ++n) timers_[static_cast<std::size_t>(n)].enabled = (data >> n) & 1;
    return;
  }
  if (reg < kRegTimer0Lo || reg > kRegTimer3Hi) return;
  Timer& t = timers_[static_cast<std::size_t>((reg - kRegTimer0Lo) / 2)];
  if ((reg & 1) == 0) {
    // The low byte goes into both the counter and the reload.
    t.counter = static_cast<std::uint16_t>((t.counter & 0x0F00) | data);
    t.reload = static_cast<std::uint16_t>((t.reload & 0x0F00) | data);
    return;
  }
  t.auto_reload = (data & 0x80) != 0;
  t.prescaler = static_cast<std::uint8_t>((data >> 4) & 7);
  const auto high = static_cast<std::uint16_t>((data & 0x0F) << 8);
  t.counter = static_cast<std::uint16_t>((t.counter & 0x00FF) | high);
  t.reload = static_cast<std::uint16_t>((t.reload & 0x00FF) | high);
}

std::uint8_t Timers::run(std::uint64_t cycles) {
  std::uint8_t overflowed = 0;
  if (cycles > previous_run_) {
    for (int n = 0; n < kTimerCount; ++n) {
      Timer& t = timers_[static_cast<std::size_t>(n)];
      const int shift = prescaler_shift(t.prescaler);
      if (!t.enabled || shift < 0) continue;
      // Cycles k in (previous run, cycles] that are multiples of 2^shift.
      const std::uint64_t counts = (cycles >> shift) - (previous_run_ >> shift);
      if (counts != 0 && count(t, counts)) overflowed = static_cast<std::uint8_t>(overflowed | (1 << n));
    }
  }
  counted_to_ = cycles;
  previous_run_ = cycles;
  return overflowed;
}

std::uint64_t Timers::next_overflow(std::uint8_t which) const {
  std::uint64_t first = UINT64_MAX;
  for (int n = 0; n < kTimerCount; ++n) {
    const Timer& t = timers_[static_cast<std::size_t>(n)];
    if ((which >> n & 1) == 0) continue;
    const int shift = prescaler_shift(t.prescaler);
    if (!t.enabled || shift < 0) continue;
    // The overflowing count is count number counts_to_overflow after the previous run; the
    // n-th count falls on cycle ((previous run >> shift) + n) << shift.
    const std::uint64_t at = ((previous_run_ >> shift) + counts_to_overflow(t.counter)) << shift;
    first = std::min(first, at);
  }
  return first;
}

void Timers::save(SnapshotWriter& out) const {
  for (const Timer& t : timers_) {
    out.u16(t.counter);
    out.u16(t.reload);
    out.u8(t.prescaler);
    out.flag(t.enabled);
    out.flag(t.auto_reload);
  }
  out.u64(counted_to_);
  out.u64(previous_run_);
}

bool Timers::load(SnapshotReader& in) {
  Timers next;
  for (Timer& t : next.timers_) {
    t.counter = static_cast<std::uint16_t>(in.u16() & kCounterMask);
    t.reload = static_cast<std::uint16_t>(in.u16() & kCounterMask);
    t.prescaler = static_cast<std::uint8_t>(in.u8() & 7);
    t.enabled = in.flag();
    t.auto_reload = in.flag();
  }
  next.counted_to_ = in.u64();
  next.previous_run_ = in.u64();
  if (in.failed()) return false;
  *this = next;
  return true;
}

std::uint8_t base_timer_events(std::uint64_t c, std::uint8_t select) {
  std::uint8_t flags = 0;
  if (select < 2 || (c & 0x1FFF) % select == 0) flags |= 0x80;
  if ((c & 0x3) == 0) flags |= 0x40;
  if ((c & 0xF) == 0) flags |= 0x20;
  if ((c & 0x1F) == 0) flags |= 0x10;
  if ((c & 0x3F) == 0) flags |= 0x08;
  if ((c & 0x7F) == 0) flags |= 0x04;
  if ((c & 0xFF) == 0) flags |= 0x02;
  if ((c & 0xFFF) == 0) flags |= 0x01;
  return flags;
}

std::uint8_t BaseTimer::read(std::uint8_t reg) const {
  switch (reg) {
    case kRegBtEnable: return enable_;
    case kRegBtFlags: return flags_;
    case kRegBtSelect: return select_;
    default: return 0;
  }
}

void BaseTimer::write(std::uint8_t reg, std::uint8_t data) {
  switch (reg) {
    case kRegBtEnable: enable_ = data; break;
    case kRegBtFlags: flags_ = static_cast<std::uint8_t>(flags_ & ~data); break;
    case kRegBtSelect: select_ = data; break;
    default: break;
  }
}

bool BaseTimer::advance(std::uint64_t t) {
  last_time_ = t;
  taken_to_.t = t;
  if (t < next_step_time_) return false;
  const std::uint64_t c = step_counter_ + 1;
  step_counter_ = c;
  next_step_time_ = step_time(c + 1);
  const auto fired = static_cast<std::uint8_t>(base_timer_events(c, select_) & enable_);
  flags_ = static_cast<std::uint8_t>(flags_ | fired);
  return fired != 0;
}

void BaseTimer::catch_up(std::uint64_t t) {
  if (!regular() || t < next_step_time_) return;
  // The last step at or before t: the largest c with c x clock / 8,192 < t + 1.
  const auto last = static_cast<std::uint64_t>(((static_cast<unsigned __int128>(t) + 1) * 8192 - 1) / kClock);
  const std::uint64_t event = next_event_step();
  const std::uint64_t to = event == UINT64_MAX ? last : std::min(last, event - 1);
  if (to > step_counter_) {
    step_counter_ = to;
    next_step_time_ = step_time(to + 1);
  }
  taken_to_.t = t;
}

std::uint64_t BaseTimer::next_interrupt_time() const {
  const std::uint64_t step = next_event_step();
  if (step == UINT64_MAX) return UINT64_MAX;
  if (step == step_counter_ + 1) return next_step_time_;
  return step_time(step);
}

std::uint64_t BaseTimer::next_event_step() const {
  if (enable_ == 0) return UINT64_MAX;
  const std::uint64_t first = step_counter_ + 1;  // taken at next_step_time_
  // The first step at or after `first` that is a multiple of `period` (a power of two).
  const auto multiple = [first](std::uint64_t period) { return (first + period - 1) & ~(period - 1); };
  static constexpr std::array<std::pair<std::uint8_t, std::uint64_t>, 7> kPowerOfTwoEvents{
      {{0x40, 4}, {0x20, 16}, {0x10, 32}, {0x08, 64}, {0x04, 128}, {0x02, 256}, {0x01, 4096}}};
  std::uint64_t step = UINT64_MAX;
  for (const auto& [bit, period] : kPowerOfTwoEvents) {
    if (enable_ & bit) step = std::min(step, multiple(period));
  }
  if (enable_ & 0x80) {
    if (select_ < 2) {
      step = first;
    } else {
      // Within each run of 8,192 steps, the multiples of the divisor (0 included).
      const std::uint64_t within = first & 0x1FFF;
      const std::uint64_t next = (within + select_ - 1) / select_ * select_;
      step = std::min(step, next <= 0x1FFF ? first - within + next : first - within + 0x2000);
    }
  }
  return step;
}

void BaseTimer::save(SnapshotWriter& out) const {
  out.u64(last_time_);
  out.u64(step_counter_);
  out.u64(next_step_time_);
  out.u8(select_);
  out.u8(enable_);
  out.u8(flags_);
}

bool BaseTimer::load(SnapshotReader& in) {
  BaseTimer next;
  next.last_time_ = in.u64();
  next.step_counter_ = in.u64();
  next.next_step_time_ = in.u64();
  next.select_ = in.u8();
  next.enable_ = in.u8();
  next.flags_ = in.u8();
  if (in.failed()) return false;
  next.taken_to_.t = next.last_time_;
  *this = next;
  return true;
}

void advance_base_timer(BaseTimer& bt, InterruptController& ic, std::uint64_t t) {
  bt.catch_up(t);
  if (bt.advance(t)) ic.request_interrupt(irq::kBaseTimer);
}

std::uint8_t run_timers(Timers& timers, InterruptController& ic, Psg& psg, std::uint64_t cycles) {
  const std::uint8_t overflowed = timers.run(cycles);
  for (int n = 0; n < kTimerCount; ++n) {
    if ((overflowed >> n & 1) == 0) continue;
    ic.request_interrupt(irq::kTimer0 + n);
    psg.take_sample(n);
  }
  return overflowed;
}

}  // namespace core
