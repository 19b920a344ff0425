#pragma once
// The ST2205U's real-time clock (registers 0x2E control, 0x2F data): seconds, minutes and
// hours of the day with an alarm, counted in machine time from power-on at 00:00:00.
//
// The clock never looks at the host's time: it runs at emulated speed, so a snapshot
// resumes with the time of day it was saved with.

#include "core/snapshot_io.hpp"
#include "core/st2205u_registers.hpp"

#include <cstdint>

namespace core {

class InterruptController;

// The field register 0x2F reaches, by its selector code. Code 3 selects no field: the
// data register then reads 0 and ignores writes.
enum class RtcField : std::uint8_t { Seconds = 0, Minutes = 1, Hours = 2, None = 3, AlarmMinute = 4, AlarmHour = 5 };

// Field chosen by a three-bit selector code: 0-2 as named, 4 and 6 the alarm minute, 5 and
// 7 the alarm hour, 3 none.
RtcField rtc_field_from_code(std::uint8_t code);

// Event bits of the enables and flags.
namespace rtc_event {
inline constexpr std::uint8_t kMinute = 0x01;
inline constexpr std::uint8_t kHour = 0x02;
inline constexpr std::uint8_t kDay = 0x04;
inline constexpr std::uint8_t kAlarm = 0x08;
}  // namespace rtc_event

class Rtc {
 public:
  static constexpr std::uint64_t kPeriod = 16'000'000;  // machine ticks per second

  std::uint8_t read(std::uint8_t reg) const;
  void write(std::uint8_t reg, std::uint8_t data);

  // Called after every machine step with machine time `t`. Completes at most one second per
  // call however far `t` moved. Answers true when an event of this call has its enable bit
  // set (the day event also answers to the hour enable), i.e. source 14 is to be requested.
  bool tick(std::uint64_t t);
  // The first machine time at which `tick` does more than note the time, and that note for
  // a step before it (what `tick` does there).
  std::uint64_t next_second() const { return second_base_ + kPeriod; }
  void note_step(std::uint64_t t) { last_step_time_ = t; }
  // The first machine time at which `tick` can answer true: the next minute's start while an
  // event is enabled (every event falls on one), otherwise UINT64_MAX.
  std::uint64_t next_interrupt_time() const;

  std::uint8_t seconds() const { return seconds_; }
  std::uint8_t minutes() const { return minutes_; }
  std::uint8_t hours() const { return hours_; }
  std::uint8_t flags() const { return flags_; }
  std::uint8_t enables() const { return enables_; }
  RtcField selected() const { return selector_; }
  std::uint64_t second_base() const { return second_base_; }
  std::uint64_t last_step_time() const { return last_step_time_; }

  // Snapshot record, 24 bytes: last step time, second base (8 each), seconds, minutes,
  // hours, alarm minute, alarm hour, selector code, enables, flags. `load` takes bits 2-0
  // of the selector code and the low four bits of enables and flags, and changes nothing
  // on failure.
  void save(SnapshotWriter& out) const;
  bool load(SnapshotReader& in);

  friend bool operator==(const Rtc&, const Rtc&) = default;

 private:
  // The byte behind a selector, or null for code 3; shared by the const and mutable paths.
  template <class Self>
  static auto field(Self& self, RtcField f) -> decltype(&self.seconds_);

  std::uint64_t last_step_time_ = 0;
  std::uint64_t second_base_ = 0;
  std::uint8_t seconds_ = 0;
  std::uint8_t minutes_ = 0;
  std::uint8_t hours_ = 0;
  std::uint8_t alarm_minute_ = 0;
  std::uint8_t alarm_hour_ = 0;
  RtcField selector_ = RtcField::Seconds;
  std::uint8_t enables_ = 0;
  std::uint8_t flags_ = 0;
};

// Step 4 of a machine step: tick the clock and request source 14 when it asks for it.
void advance_rtc(Rtc& rtc, InterruptController& ic, std::uint64_t t);

}  // namespace core
