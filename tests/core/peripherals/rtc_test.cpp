#include "core/rtc.hpp"

#include "core/interrupts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace core {
namespace {

constexpr std::uint64_t kSecond = Rtc::kPeriod;

// Stores `value` in the field of selector `code`. The control write keeps every flag and, as
// a side effect, sets all four enables.
void set_field(Rtc& rtc, std::uint8_t code, std::uint8_t value) {
  rtc.write(kRegRtcControl, static_cast<std::uint8_t>(code << 5 | 0x0F));
  rtc.write(kRegRtcData, value);
}

// Steps machine time in quarter seconds, as a running machine would more finely, and
// answers how many steps asked for an interrupt.
int run_seconds(Rtc& rtc, std::uint64_t& t, int seconds) {
  int asked = 0;
  for (int i = 0; i < seconds * 4; ++i) {
    t += kSecond / 4;
    asked += rtc.tick(t) ? 1 : 0;
  }
  return asked;
}

TEST(RtcCounting, SixtySecondsFromPowerOnMakeAMinuteAndRequestBitFifteen) {
  Rtc rtc;
  InterruptController ic;
  ic.write(kRegIntEnHi, 0x80);
  rtc.write(kRegRtcControl, 0x01);  // seconds, minute enable
  std::uint64_t t = 0;
  for (int i = 0; i < 60 * 4 - 1; ++i) {
    t += kSecond / 4;
    advance_rtc(rtc, ic, t);
  }
  EXPECT_EQ(rtc.seconds(), 59);
  EXPECT_EQ(ic.pending(), 0);
  advance_rtc(rtc, ic, 960'000'000);
  EXPECT_EQ(rtc.minutes(), 1);
  EXPECT_EQ(rtc.seconds(), 0);
  EXPECT_EQ(rtc.flags(), rtc_event::kMinute);
  EXPECT_EQ(ic.read(kRegIntReqHi), 0x80);
  EXPECT_EQ(ic.pending_source(), irq::kRtc);
}

TEST(RtcCounting, EventsAtRolloversAndOutOfRangeValues) {
  struct Case {
    const char* name;
    std::uint8_t seconds, minutes, hours, alarm_minute, alarm_hour;
    std::uint8_t want_seconds, want_minutes, want_hours, want_flags;
  };
  const std::vector<Case> cases = {
      {"plain second", 10, 5, 3, 0, 0, 11, 5, 3, 0},
      {"minute", 59, 5, 3, 30, 0, 0, 6, 3, rtc_event::kMinute},
      {"hour", 59, 59, 3, 30, 0, 0, 0, 4, rtc_event::kMinute | rtc_event::kHour},
      {"day", 59, 59, 23, 30, 0, 0, 0, 0, rtc_event::kMinute | rtc_event::kHour | rtc_event::kDay},
      {"alarm after the update", 59, 14, 7, 15, 7, 0, 15, 7, rtc_event::kMinute | rtc_event::kAlarm},
      {"alarm at midnight", 59, 59, 23, 0, 0, 0, 0, 0, 0x0F},
      {"seconds stored as 75 wrap at once", 75, 1, 1, 30, 0, 0, 2, 1, rtc_event::kMinute},
      {"minutes stored as 70 wrap", 59, 70, 1, 30, 0, 0, 0, 2, rtc_event::kMinute | rtc_event::kHour},
      {"hours stored as 40 wrap", 59, 59, 40, 30, 0, 0, 0, 0, rtc_event::kMinute | rtc_event::kHour | rtc_event::kDay},
      {"hours above 23 only wrap on an hour", 59, 10, 40, 30, 0, 0, 11, 40, rtc_event::kMinute},
      {"seconds 255 overflow the byte", 255, 10, 1, 30, 0, 0, 10, 1, 0},
  };
  for (const Case& c : cases) {
    Rtc rtc;
    set_field(rtc, 0, c.seconds);
    set_field(rtc, 1, c.minutes);
    set_field(rtc, 2, c.hours);
    set_field(rtc, 4, c.alarm_minute);
    set_field(rtc, 5, c.alarm_hour);
    rtc.tick(kSecond);
    EXPECT_EQ(rtc.seconds(), c.want_seconds) << c.name;
    EXPECT_EQ(rtc.minutes(), c.want_minutes) << c.name;
    EXPECT_EQ(rtc.hours(), c.want_hours) << c.name;
    EXPECT_EQ(rtc.flags(), c.want_flags) << c.name;
  }
}

TEST(RtcCounting, EnableBitsDecideTheInterrupt) {
  struct Case {
    std::uint8_t minutes, hours, alarm_minute;
    std::uint8_t enables;
    bool asks;
  };
  const std::vector<Case> cases = {
      {5, 3, 30, 0x00, false},  // minute event, nothing enabled
      {5, 3, 30, 0x01, true},   // minute
      {5, 3, 30, 0x0E, false},  // only other events enabled
      {59, 3, 30, 0x02, true},  // hour
      {59, 23, 30, 0x04, true}, // day alone
      {59, 23, 30, 0x02, true}, // day also answers to the hour enable
      {5, 0, 6, 0x08, true},    // alarm 00:06
      {5, 0, 7, 0x08, false},
  };
  for (const Case& c : cases) {
    Rtc rtc;
    set_field(rtc, 0, 59);
    set_field(rtc, 1, c.minutes);
    set_field(rtc, 2, c.hours);
    set_field(rtc, 4, c.alarm_minute);
    rtc.write(kRegRtcControl, static_cast<std::uint8_t>(c.enables | 0x10));
    EXPECT_EQ(rtc.tick(kSecond), c.asks) << int{c.minutes} << ":" << int{c.hours} << " enables " << int{c.enables};
  }
}

TEST(RtcCounting, AStepOverManySecondsCompletesOnlyOne) {
  Rtc rtc;
  rtc.tick(kSecond * 10 + 5);
  EXPECT_EQ(rtc.seconds(), 1);
  EXPECT_EQ(rtc.second_base(), kSecond);
  rtc.tick(kSecond * 10 + 6);
  EXPECT_EQ(rtc.seconds(), 2);
  EXPECT_EQ(rtc.last_step_time(), 0u) << "only steps that complete no second record their time";
  rtc.tick(kSecond * 3);
  EXPECT_EQ(rtc.seconds(), 3);
  rtc.tick(kSecond * 4 - 1);
  EXPECT_EQ(rtc.seconds(), 3);
  EXPECT_EQ(rtc.last_step_time(), kSecond * 4 - 1);
}

TEST(RtcCounting, ADayOfMachineTimeRaisesOneDayEvent) {
  Rtc rtc;
  rtc.write(kRegRtcControl, 0x04);  // day enable only
  std::uint64_t t = 0;
  EXPECT_EQ(run_seconds(rtc, t, 24 * 3600 - 1), 0);
  EXPECT_EQ(rtc.hours(), 23);
  EXPECT_EQ(run_seconds(rtc, t, 1), 1);
  EXPECT_EQ(rtc.flags() & rtc_event::kDay, rtc_event::kDay);
  EXPECT_EQ(rtc.hours(), 0);
}

TEST(RtcRegisters, ControlSelectsFieldsAndClearsFlags) {
  struct Case {
    std::uint8_t written;
    RtcField field;
    std::uint8_t reads_back;  // with flags 0x0F set before the write
  };
  const std::vector<Case> cases = {
      {0x10, RtcField::Seconds, 0x00},      // bit 4 clears flags; enables cleared too
      {0x0F, RtcField::Seconds, 0x0F},      // ones keep flags
      {0x25, RtcField::Minutes, 0x25},      // zeros clear flags 1 and 3
      {0x40, RtcField::Hours, 0x40},
      {0x80, RtcField::AlarmMinute, 0x80},
      {0xC0, RtcField::AlarmMinute, 0x80},  // code 6 reads back as 4
      {0xA0, RtcField::AlarmHour, 0xA0},
      {0xE3, RtcField::AlarmHour, 0xA3},    // code 7 reads back as 5
      {0x7F, RtcField::None, 0x60},         // code 3 selects nothing
  };
  for (const Case& c : cases) {
    Rtc rtc;
    // Four events at once: midnight with the alarm at 00:00.
    set_field(rtc, 0, 59);
    set_field(rtc, 1, 59);
    set_field(rtc, 2, 23);
    rtc.tick(kSecond);
    ASSERT_EQ(rtc.flags(), 0x0F);
    rtc.write(kRegRtcControl, c.written);
    EXPECT_EQ(rtc.selected(), c.field) << std::hex << int{c.written};
    EXPECT_EQ(rtc.read(kRegRtcControl), c.reads_back) << std::hex << int{c.written};
    EXPECT_EQ(rtc.enables(), c.written & 0x0F);
  }
}

TEST(RtcRegisters, DataRegisterReachesTheSelectedFieldUnchecked) {
  Rtc rtc;
  const std::vector<std::uint8_t> codes = {0, 1, 2, 4, 5};
  for (std::uint8_t code : codes) {
    rtc.write(kRegRtcControl, static_cast<std::uint8_t>(code << 5));
    rtc.write(kRegRtcData, static_cast<std::uint8_t>(0xA0 + code));
  }
  for (std::uint8_t code : codes) {
    rtc.write(kRegRtcControl, static_cast<std::uint8_t>(code << 5));
    EXPECT_EQ(rtc.read(kRegRtcData), 0xA0 + code) << int{code};
  }
  EXPECT_EQ(rtc.seconds(), 0xA0);
  EXPECT_EQ(rtc.hours(), 0xA2);

  rtc.write(kRegRtcControl, 0x60);  // code 3: no field
  rtc.write(kRegRtcData, 0x11);
  EXPECT_EQ(rtc.read(kRegRtcData), 0);
  EXPECT_EQ(rtc.seconds(), 0xA0);
  EXPECT_EQ(rtc.minutes(), 0xA1);
}

TEST(RtcSnapshot, RecordIs24BytesAndRoundTrips) {
  Rtc rtc;
  set_field(rtc, 4, 33);
  set_field(rtc, 5, 7);
  rtc.write(kRegRtcControl, 0xAB);
  std::uint64_t t = 0;
  run_seconds(rtc, t, 61);
  rtc.tick(t + 12345);

  std::vector<std::uint8_t> bytes;
  SnapshotWriter w(bytes);
  rtc.save(w);
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(bytes[21], 5) << "selector code of the alarm hour";

  Rtc back;
  SnapshotReader r(bytes);
  ASSERT_TRUE(back.load(r));
  EXPECT_EQ(back, rtc);
}

TEST(RtcSnapshot, SelectorCodesEnablesAndFlagsAreNormalised) {
  struct Case {
    std::uint8_t stored_code;
    RtcField field;
  };
  for (const Case c : std::vector<Case>{{6, RtcField::AlarmMinute}, {7, RtcField::AlarmHour}, {0xF9, RtcField::Minutes}, {3, RtcField::None}}) {
    std::vector<std::uint8_t> bytes(24, 0);
    bytes[21] = c.stored_code;
    bytes[22] = 0xFF;  // enables
    bytes[23] = 0xF5;  // flags
    Rtc rtc;
    SnapshotReader r(bytes);
    ASSERT_TRUE(rtc.load(r)) << int{c.stored_code};
    EXPECT_EQ(rtc.selected(), c.field) << int{c.stored_code};
    EXPECT_EQ(rtc.enables(), 0x0F);
    EXPECT_EQ(rtc.flags(), 0x05);
  }
}

TEST(RtcSnapshot, TruncatedRecordChangesNothing) {
  Rtc rtc;
  set_field(rtc, 1, 42);
  const Rtc before = rtc;
  const std::vector<std::uint8_t> bytes(23, 0x01);
  SnapshotReader r(bytes);
  EXPECT_FALSE(rtc.load(r));
  EXPECT_EQ(r.error()->text(), "savestate data is truncated");
  EXPECT_EQ(rtc, before);
}

}  // namespace
}  // namespace core
