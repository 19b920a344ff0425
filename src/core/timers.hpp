#pragma once
// The ST2205U's four 12-bit timers (registers 0x20-0x28) and its 8,192 Hz base timer
// (registers 0x2A-0x2C).
//
// Both are advanced by the machine once per step. Neither walks elapsed time cycle by cycle:
// the timers count how many prescaler edges fall in the elapsed range and the base timer
// takes at most one step per call, so any jump of the cycle counter (a resumed snapshot, a
// rollback, a corrupt time) costs the same constant work.

#include "core/snapshot_io.hpp"
#include "core/st2205u_registers.hpp"

#include <array>
#include <cstdint>

namespace core {

class InterruptController;
class Psg;

inline constexpr int kTimerCount = 4;

struct Timer {
  std::uint16_t counter = 0;   // low 12 bits used
  std::uint16_t reload = 0;    // low 12 bits used
  std::uint8_t prescaler = 0;  // code 0-7
  bool enabled = false;
  bool auto_reload = false;
  friend bool operator==(const Timer&, const Timer&) = default;
};

// CPU cycles per count for a prescaler code: 0 → 2, 1 → 4, 2 → 8, 3 → 32, 4 → 1024,
// 5 → 4096; codes 6 and 7 never count (answer 0).
std::uint64_t prescaler_cycles(std::uint8_t code);

class Timers {
 public:
  // Registers 0x20-0x28; other numbers read 0 and ignore writes.
  std::uint8_t read(std::uint8_t reg) const;
  void write(std::uint8_t reg, std::uint8_t data);

  // Counts every cycle k from the previous run + 1 up to `cycles` (an empty range when
  // `cycles` is not above it); afterwards both cycle counts equal `cycles`. Returns a bit
  // mask of the timers that overflowed at least once (bit n = timer n).
  std::uint8_t run(std::uint64_t cycles);

  const Timer& timer(int n) const { return timers_[static_cast<std::size_t>(n & 3)]; }
  bool enabled(int n) const { return timer(n).enabled; }
  std::uint64_t counted_to() const { return counted_to_; }
  // The first cycle after the previous run at which an enabled timer overflows; UINT64_MAX
  // when none will. With `which`, only the timers whose bit n is set there.
  std::uint64_t next_overflow(std::uint8_t which = 0x0F) const;
  std::uint64_t previous_run() const { return previous_run_; }

  // Snapshot record, 44 bytes: per timer counter (2), reload (2), prescaler code, enabled,
  // auto-reload; then the counted-up-to cycle and the previous-run cycle (8 each). `load`
  // keeps the low 12 bits of counter and reload and the low 3 bits of the code, and changes
  // nothing on failure.
  void save(SnapshotWriter& out) const;
  bool load(SnapshotReader& in);

  friend bool operator==(const Timers&, const Timers&) = default;

 private:
  std::array<Timer, kTimerCount> timers_{};
  std::uint64_t counted_to_ = 0;
  std::uint64_t previous_run_ = 0;
};

class BaseTimer {
 public:
  static constexpr std::uint64_t kClock = 16'000'000;

  // Registers 0x2A (`BT_ENABLE`), 0x2B (`BT_FLAGS`, writing 1 clears) and 0x2C (`BT_SELECT`).
  std::uint8_t read(std::uint8_t reg) const;
  void write(std::uint8_t reg, std::uint8_t data);

  // Takes at most one base-timer step at machine time `t` (ticks). Answers true when an
  // enabled event fired, i.e. when source 6 is to be requested.
  bool advance(std::uint64_t t);

  // A step that fires no enabled event changes only the step counter and the next step
  // time, so the machine need not give the timer every step: `catch_up(t)` takes at once
  // the steps up to machine time `t` that one `advance` per machine step would have taken,
  // stopping before the next one that fires an enabled event. It does so only while the
  // timer keeps its regular pace (the next step at its place after the counter, and later
  // than the time the steps were last taken to); a snapshot's late or misplaced next step is
  // left for `advance`, one step per machine step. The settings in force are the ones used:
  // a register write must be preceded by a catch-up to the time of the writing instruction.
  void catch_up(std::uint64_t t);
  // When the machine has to give the timer a time again: the next step with an enabled event
  // at the regular pace (UINT64_MAX when nothing is enabled), else the next step.
  std::uint64_t next_due_time() const { return regular() ? next_interrupt_time() : next_step_time_; }

  std::uint64_t last_time() const { return last_time_; }
  std::uint64_t step_counter() const { return step_counter_; }
  std::uint64_t next_step_time() const { return next_step_time_; }
  // The time of the next step whose events include an enabled one (where `advance` answers
  // true), or UINT64_MAX when nothing is enabled.
  std::uint64_t next_interrupt_time() const;
  // What `advance` does at a time before `next_step_time`.
  void note_step(std::uint64_t t) { last_time_ = t; }

  // Snapshot record, 27 bytes: last time, step counter, next step time (8 each), then
  // `BT_SELECT`, `BT_ENABLE`, `BT_FLAGS`. `load` changes nothing on failure.
  void save(SnapshotWriter& out) const;
  bool load(SnapshotReader& in);

  friend bool operator==(const BaseTimer&, const BaseTimer&) = default;

 private:
  // Machine time of step c: c x clock / 8,192, truncated (split so that it cannot overflow).
  static std::uint64_t step_time(std::uint64_t c) { return (c >> 13) * kClock + ((c & 0x1FFF) * kClock >> 13); }
  bool regular() const {
    return next_step_time_ > taken_to_.t && next_step_time_ == step_time(step_counter_ + 1);
  }
  // The first step after the counter whose events include an enabled one; UINT64_MAX when
  // nothing is enabled.
  std::uint64_t next_event_step() const;

  // The time up to which the steps have been taken: bookkeeping of the machine's stepping,
  // not part of the timer's state (equal timers may have taken their steps differently).
  struct TakenTo {
    std::uint64_t t = 0;
    friend bool operator==(const TakenTo&, const TakenTo&) { return true; }
  };

  std::uint64_t last_time_ = 0;
  std::uint64_t step_counter_ = 0;
  std::uint64_t next_step_time_ = kClock / 8192;  // 1,953
  std::uint8_t select_ = 0;
  std::uint8_t enable_ = 0;
  std::uint8_t flags_ = 0;
  TakenTo taken_to_;
};

// Event flags of base-timer step `c` with divisor `select` for bit 7.
std::uint8_t base_timer_events(std::uint64_t c, std::uint8_t select);

// Step 4 of a machine step: catch the base timer up to `t`, advance it and request source
// 6 when it fired.
void advance_base_timer(BaseTimer& bt, InterruptController& ic, std::uint64_t t);

// Step 5 of a machine step: run the timers up to `cycles`; each timer n that overflowed
// requests source n + 1 and then lets sound channel n take one sample, in order 0 to 3.
// Returns the overflow mask.
std::uint8_t run_timers(Timers& timers, InterruptController& ic, Psg& psg, std::uint64_t cycles);

}  // namespace core
