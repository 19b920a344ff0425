#include "core/rtc.hpp"

#include "core/interrupts.hpp"

namespace core {

RtcField rtc_field_from_code(std::uint8_t code) {
  switch (code & 7) {
    case 0: return RtcField::Seconds;
    case 1: return RtcField::Minutes;
    case 2: return RtcField::Hours;
    case 4:
    case 6: return RtcField::AlarmMinute;
    case 5:
    case 7: return RtcField::AlarmHour;
    default: return RtcField::None;
  }
}

template <class Self>
auto Rtc::field(Self& self, RtcField f) -> decltype(&self.seconds_) {
  switch (f) {
    case RtcField::Seconds: return &self.seconds_;
    case RtcField::Minutes: return &self.minutes_;
    case RtcField::Hours: return &self.hours_;
    case RtcField::AlarmMinute: return &self.alarm_minute_;
    case RtcField::AlarmHour: return &self.alarm_hour_;
    case RtcField::None: return nullptr;
  }
  return nullptr;
}

std::uint8_t Rtc::read(std::uint8_t reg) const {
  if (reg == kRegRtcControl) {
    return static_cast<std::uint8_t>((static_cast<std::uint8_t>(selector_) << 5) | flags_);
  }
  if (reg == kRegRtcData) {
    const std::uint8_t* f = field(*this, selector_);
    return f != nullptr ? *f : 0;
  }
  return 0;
}

void Rtc::write(std::uint8_t reg, std::uint8_t data) {
  if (reg == kRegRtcControl) {
    selector_ = rtc_field_from_code(static_cast<std::uint8_t>(data >> 5));
    enables_ = static_cast<std::uint8_t>(data & 0x0F);
    // Bit 4 clears every flag; otherwise a 0 in a flag's bit clears it and a 1 keeps it.
    flags_ = (data & 0x10) != 0 ? 0 : static_cast<std::uint8_t>(flags_ & data & 0x0F);
  } else if (reg == kRegRtcData) {
    if (std::uint8_t* f = field(*this, selector_)) *f = data;
  }
}

bool Rtc::tick(std::uint64_t t) {
  if (t < second_base_ + kPeriod) {
    last_step_time_ = t;
    return false;
  }
  second_base_ += kPeriod;
  seconds_ = static_cast<std::uint8_t>(seconds_ + 1);
  if (seconds_ < 60) return false;

  // Firmware may store any byte in a field; every count of 60 or more wraps.
  std::uint8_t events = rtc_event::kMinute;
  seconds_ = 0;
  minutes_ = static_cast<std::uint8_t>(minutes_ + 1);
  if (minutes_ >= 60) {
    minutes_ = 0;
    hours_ = static_cast<std::uint8_t>(hours_ + 1);
    events |= rtc_event::kHour;
    if (hours_ > 23) {
      hours_ = 0;
      events |= rtc_event::kDay;
    }
  }
  if (minutes_ == alarm_minute_ && hours_ == alarm_hour_) events |= rtc_event::kAlarm;
  flags_ = static_cast<std::uint8_t>(flags_ | events);

  const bool minute = (events & rtc_event::kMinute) && (enables_ & rtc_event::kMinute);
  const bool hour = (events & rtc_event::kHour) && (enables_ & rtc_event::kHour);
  const bool day = (events & rtc_event::kDay) && (enables_ & (rtc_event::kHour | rtc_event::kDay));
  const bool alarm = (events & rtc_event::kAlarm) && (enables_ & rtc_event::kAlarm);
  return minute || hour || day || alarm;
}

std::uint64_t Rtc::next_interrupt_time() const {
  if ((enables_ & 0x0F) == 0) return UINT64_MAX;
  // Ticks until the seconds count reaches 60; a count of 255 wraps to 0 first.
  const std::uint64_t seconds = seconds_ == 255 ? 61 : seconds_ >= 59 ? 1 : 60u - seconds_;
  return second_base_ + seconds * kPeriod;
}

void Rtc::save(SnapshotWriter& out) const {
  out.u64(last_step_time_);
  out.u64(second_base_);
  out.u8(seconds_);
  out.u8(minutes_);
  out.u8(hours_);
  out.u8(alarm_minute_);
  out.u8(alarm_hour_);
  out.u8(static_cast<std::uint8_t>(selector_));
  out.u8(enables_);
  out.u8(flags_);
}

bool Rtc::load(SnapshotReader& in) {
  Rtc next;
  next.last_step_time_ = in.u64();
  next.second_base_ = in.u64();
  next.seconds_ = in.u8();
  next.minutes_ = in.u8();
  next.hours_ = in.u8();
  next.alarm_minute_ = in.u8();
  next.alarm_hour_ = in.u8();
  next.selector_ = rtc_field_from_code(in.u8());
  next.enables_ = static_cast<std::uint8_t>(in.u8() & 0x0F);
  next.flags_ = static_cast<std::uint8_t>(in.u8() & 0x0F);
  if (in.failed()) return false;
  *this = next;
  return true;
}

void advance_rtc(Rtc& rtc, InterruptController& ic, std::uint64_t t) {
  if (rtc.tick(t)) ic.request_interrupt(irq::kRtc);
}

}  // namespace core
