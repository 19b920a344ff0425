#include "core/timers.hpp"

#include "core/interrupts.hpp"
#include "core/sound.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace core {
namespace {

// Timer n's low and high registers.
constexpr std::uint8_t lo(int n) { return static_cast<std::uint8_t>(kRegTimer0Lo + 2 * n); }
constexpr std::uint8_t hi(int n) { return static_cast<std::uint8_t>(kRegTimer0Lo + 2 * n + 1); }

TEST(TimerRegisters, LowThenHighSetCounterReloadCodeAndAutoReload) {
  Timers t;
  t.write(lo(0), 0x12);
  t.write(hi(0), 0x8A);
  EXPECT_EQ(t.timer(0).counter, 0xA12);
  EXPECT_EQ(t.timer(0).reload, 0xA12);
  EXPECT_EQ(t.timer(0).prescaler, 0);
  EXPECT_TRUE(t.timer(0).auto_reload);
  EXPECT_EQ(t.read(hi(0)), 0x8A);
  EXPECT_EQ(t.read(lo(0)), 0x12);

  // The high register shows the counter's nibble, so it changes once the counter moves on.
  t.write(kRegTimerEnable, 0x01);
  t.run(0x5EE * 2);  // code 0 counts every 2 cycles: 0xA12 + 0x5EE = 0x1000, one overflow
  EXPECT_EQ(t.timer(0).counter, 0xA12);
  t.run(0x5EE * 2 + 2 * 0xEE);
  EXPECT_EQ(t.read(hi(0)), 0x8B);

  t.write(hi(3), 0x7F);
  EXPECT_EQ(t.timer(3).prescaler, 7);
  EXPECT_FALSE(t.timer(3).auto_reload);
  EXPECT_EQ(t.read(hi(3)), 0x7F);
}

TEST(TimerRegisters, EnableRegisterKeepsFourBits) {
  Timers t;
  t.write(kRegTimerEnable, 0xFA);
  EXPECT_EQ(t.read(kRegTimerEnable), 0x0A);
  EXPECT_FALSE(t.enabled(0));
  EXPECT_TRUE(t.enabled(1));
  EXPECT_TRUE(t.enabled(3));
}

// The counting rule as the hardware states it: every cycle k after the previous run, each
// enabled timer whose code counts and divides k counts once.
struct ReferenceTimers {
  std::array<Timer, 4> timers{};
  std::uint64_t previous = 0;

  std::uint8_t run(std::uint64_t cycles) {
    std::uint8_t overflowed = 0;
    for (std::uint64_t k = previous + 1; k <= cycles; ++k) {
      for (int n = 0; n < 4; ++n) {
        Timer& t = timers[static_cast<std::size_t>(n)];
        const std::uint64_t every = prescaler_cycles(t.prescaler);
        if (!t.enabled || every == 0 || k % every != 0) continue;
        const bool was_top = t.counter == 0xFFF;
        t.counter = static_cast<std::uint16_t>((t.counter + 1) & 0xFFF);
        if (was_top) {
          t.counter = t.auto_reload ? t.reload : 0;
          overflowed = static_cast<std::uint8_t>(overflowed | (1 << n));
        }
      }
    }
    previous = cycles;
    return overflowed;
  }
};

TEST(TimerCounting, MatchesThePerCycleRuleOverScriptedRuns) {
  struct Setup {
    std::uint16_t value;
    std::uint8_t code;
    bool auto_reload;
  };
  struct Case {
    const char* name;
    std::array<Setup, 4> timers;
    std::vector<std::uint64_t> stamps;  // CPU cycle counter after each step
  };
  const std::vector<Case> cases = {
      {"short instructions",
       {{{0xFF0, 0, true}, {0xFFE, 1, false}, {0x000, 2, true}, {0xFFF, 3, true}}},
       {2, 5, 9, 11, 14, 20, 26, 33, 40, 41, 47, 55, 60, 64, 70}},
      {"long gaps cover many overflows",
       {{{0xFFE, 0, true}, {0x800, 1, true}, {0x123, 5, false}, {0xF00, 4, true}}},
       {7, 8193, 8200, 70001, 70002, 200000, 1000000}},
      {"codes that never count beside ones that do",
       {{{0x010, 0, true}, {0x005, 6, true}, {0xFFD, 7, false}, {0x7FF, 3, false}}},
       {3, 4, 100, 101, 5000, 5001, 5003, 300000}},
      {"counter stands while the cycle counter goes back",
       {{{0x100, 0, true}, {0xFF0, 0, false}, {0x000, 1, true}, {0xABC, 2, true}}},
       {1000, 400, 401, 2000, 1999, 2500}},
  };
  for (const Case& c : cases) {
    Timers fast;
    ReferenceTimers ref;
    std::uint8_t enables = 0;
    for (int n = 0; n < 4; ++n) {
      const Setup& s = c.timers[static_cast<std::size_t>(n)];
      fast.write(lo(n), static_cast<std::uint8_t>(s.value));
      fast.write(hi(n), static_cast<std::uint8_t>((s.auto_reload ? 0x80 : 0) | (s.code << 4) | (s.value >> 8)));
      ref.timers[static_cast<std::size_t>(n)] = fast.timer(n);
      enables = static_cast<std::uint8_t>(enables | (1 << n));
    }
    fast.write(kRegTimerEnable, enables);
    for (Timer& t : ref.timers) t.enabled = true;

    for (std::uint64_t stamp : c.stamps) {
      const std::uint8_t expected = ref.run(stamp);
      EXPECT_EQ(fast.run(stamp), expected) << c.name << " at " << stamp;
      for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(fast.timer(n), ref.timers[static_cast<std::size_t>(n)]) << c.name << " timer " << n << " at " << stamp;
      }
      EXPECT_EQ(fast.previous_run(), stamp);
      EXPECT_EQ(fast.counted_to(), stamp);
    }
  }
}

TEST(TimerCounting, PrescalerCodesCountEveryNCycles) {
  struct Row {
    std::uint8_t code;
    std::uint64_t cycles_per_count;
  };
  for (const Row r : std::vector<Row>{{0, 2}, {1, 4}, {2, 8}, {3, 32}, {4, 1024}, {5, 4096}, {6, 0}, {7, 0}}) {
    Timers t;
    t.write(hi(2), static_cast<std::uint8_t>(r.code << 4));
    t.write(kRegTimerEnable, 0x04);
    t.run(4096 * 10 - 1);
    const std::uint64_t expected = r.cycles_per_count == 0 ? 0 : (4096 * 10 - 1) / r.cycles_per_count;
    EXPECT_EQ(t.timer(2).counter, expected & 0xFFF) << "code " << int{r.code};
  }
}

TEST(TimerCounting, DisabledTimerHoldsAndResumesFromTheNextRun) {
  Timers t;
  t.write(hi(1), 0x00);
  t.run(100);
  EXPECT_EQ(t.timer(1).counter, 0);
  t.write(kRegTimerEnable, 0x02);
  t.run(110);  // only cycles 101..110 count
  EXPECT_EQ(t.timer(1).counter, 5);
}

TEST(TimerCounting, FarFutureCycleCounterIsComputedNotWalked) {
  // A corrupt or far-future snapshot can put the counter anywhere; a per-cycle walk from 0 to
  // here would never finish.
  Timers t;
  t.write(kRegTimerEnable, 0x03);
  t.write(hi(0), 0x00);          // code 0, no auto-reload: counter wraps to 0
  t.write(lo(1), 0x00);
  t.write(hi(1), 0x8F);          // code 0, reload 0xF00: period 0x100 after the first overflow
  const std::uint64_t far = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(t.run(far), 0x03);
  // 2^63 - 1 counts from 0: (2^63 - 1) mod 0x1000 = 0xFFF.
  EXPECT_EQ(t.timer(0).counter, 0xFFF);
  // From 0xF00: 0x100 counts to the first overflow, then (2^63 - 1 - 0x100) mod 0x100 = 0xFF.
  EXPECT_EQ(t.timer(1).counter, 0xFFF);
  EXPECT_EQ(t.previous_run(), far);
}

TEST(TimerOverflow, TwoOverflowsInOneInstructionRequestOnceAndTakeOneSample) {
  Timers timers;
  InterruptController ic;
  Psg psg;
  ic.write(kRegIntEnLo, 0xFF);
  timers.write(lo(0), 0xFE);
  timers.write(hi(0), 0x8F);  // counter and reload 0xFFE, auto-reload, code 0
  timers.write(kRegTimerEnable, 0x01);
  for (std::uint8_t s : {10, 20, 30}) psg.write(kRegPsgData0, s);

  EXPECT_EQ(run_timers(timers, ic, psg, 4), 0x01);  // counts at 2 and 4: 0xFFF, overflow
  EXPECT_EQ(psg.queued(0), 2u);
  ic.begin_service(irq::kTimer0);
  ic.end_service();

  EXPECT_EQ(run_timers(timers, ic, psg, 12), 0x01);  // four counts, two overflows
  EXPECT_EQ(psg.queued(0), 1u) << "several overflows in one call move the channel by one sample";
  EXPECT_EQ(ic.pending(), 1 << 1);
  EXPECT_EQ(timers.timer(0).counter, 0xFFE);
}

TEST(TimerOverflow, EachTimerFeedsItsOwnChannelAndSource) {
  Timers timers;
  InterruptController ic;
  Psg psg;
  ic.write(kRegIntEnLo, 0b1'0100);  // timers 1 and 3
  for (int n = 0; n < 4; ++n) {
    timers.write(lo(n), 0xFF);
    timers.write(hi(n), 0x0F);
    psg.write(static_cast<std::uint8_t>(kRegPsgData0 + 2 * n), static_cast<std::uint8_t>(n + 1));
  }
  timers.write(kRegTimerEnable, 0b1010);
  EXPECT_EQ(run_timers(timers, ic, psg, 2), 0b1010);
  EXPECT_EQ(ic.pending(), 0b1'0100);
  EXPECT_EQ(psg.queued(0), 1u);
  EXPECT_EQ(psg.queued(1), 0u);
  EXPECT_EQ(psg.queued(2), 1u);
  EXPECT_EQ(psg.queued(3), 0u);
}

TEST(BaseTimerRegisters, FlagsClearByWritingOnes) {
  BaseTimer bt;
  bt.write(kRegBtEnable, 0xFF);
  bt.advance(1953);  // step 1: only bit 7 fires
  EXPECT_EQ(bt.read(kRegBtFlags), 0x80);
  bt.write(kRegBtFlags, 0x7F);
  EXPECT_EQ(bt.read(kRegBtFlags), 0x80);
  bt.write(kRegBtFlags, 0x80);
  EXPECT_EQ(bt.read(kRegBtFlags), 0x00);
  bt.write(kRegBtSelect, 0x33);
  EXPECT_EQ(bt.read(kRegBtSelect), 0x33);
  EXPECT_EQ(bt.read(kRegBtEnable), 0xFF);
}

TEST(BaseTimerStepping, StepsAt8192HzOneStepPerCallAtMost) {
  BaseTimer bt;
  EXPECT_EQ(bt.next_step_time(), 1953u);
  EXPECT_FALSE(bt.advance(1952));
  EXPECT_EQ(bt.step_counter(), 0u);
  EXPECT_EQ(bt.last_time(), 1952u);
  bt.advance(1953);
  EXPECT_EQ(bt.step_counter(), 1u);
  EXPECT_EQ(bt.next_step_time(), 3906u);

  bt.advance(16'000'000 * 100ull);  // a hundred seconds late: still one step
  EXPECT_EQ(bt.step_counter(), 2u);
  EXPECT_EQ(bt.next_step_time(), 5859u);
  EXPECT_EQ(bt.last_time(), 1'600'000'000u);
}

TEST(BaseTimerStepping, NextStepTimeIsExactForHugeStepCounters) {
  // (c + 1) × 16,000,000 overflows 64 bits from c ≈ 2^40; a wrapped product would put the
  // next step in the past and make the base timer fire on every machine step.
  BaseTimer bt;
  std::vector<std::uint8_t> bytes;
  SnapshotWriter w(bytes);
  w.u64(0);
  w.u64(std::uint64_t{1} << 41);  // step counter
  w.u64(0);                       // next step time: due now
  w.u8(0);
  w.u8(0);
  w.u8(0);
  SnapshotReader r(bytes);
  ASSERT_TRUE(bt.load(r));
  bt.advance(1);
  const unsigned __int128 exact = (static_cast<unsigned __int128>((std::uint64_t{1} << 41) + 2) * 16'000'000) >> 13;
  EXPECT_EQ(bt.next_step_time(), static_cast<std::uint64_t>(exact));
  EXPECT_FALSE(bt.advance(2)) << "the next step is far ahead, not due on every call";
  EXPECT_EQ(bt.step_counter(), (std::uint64_t{1} << 41) + 1);
}

TEST(BaseTimerEvents, FlagBitsFollowTheStepCounter) {
  struct Row {
    std::uint64_t c;
    std::uint8_t select;
    std::uint8_t flags;
  };
  const std::vector<Row> rows = {
      {1, 0, 0x80},      {2, 1, 0x80},      {3, 2, 0x00},      {4, 0, 0xC0},
      {16, 5, 0x60},     {32, 0, 0xF0},     {64, 0, 0xF8},     {128, 0, 0xFC},
      {256, 0, 0xFE},    {4096, 0, 0xFF},   {4096, 3, 0x7F},   {3, 3, 0x80},
      {0x2003, 3, 0x80}, {0x2000, 7, 0xFF}, {0x2001, 255, 0x00},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(base_timer_events(r.c, r.select), r.flags) << "c=" << r.c << " select=" << int{r.select};
  }
}

TEST(BaseTimerEvents, InterruptCountsOverOneSecondOfMachineTime) {
  struct Row {
    std::uint8_t enable;
    std::uint8_t select;
    int interrupts;
  };
  const std::vector<Row> rows = {
      {0x01, 0, 2},     // 2 Hz
      {0x02, 0, 32},    {0x04, 0, 64},   {0x08, 0, 128}, {0x10, 0, 256}, {0x20, 0, 512},
      {0x40, 0, 2048},  // 2,048 Hz
      {0x80, 0, 8192},  // programmable, select 0: every step
      {0x80, 1, 8192},
      {0x80, 3, 2731},  // c = 3, 6, ..., 8190 and c = 8192 (low 13 bits 0)
      {0x41, 0, 2048},  // several bits in one step request once
      {0x00, 0, 0},
  };
  for (const Row& r : rows) {
    BaseTimer bt;
    InterruptController ic;
    ic.write(kRegIntEnLo, 1 << irq::kBaseTimer);
    bt.write(kRegBtEnable, r.enable);
    bt.write(kRegBtSelect, r.select);
    int interrupts = 0;
    // Machine steps of 3 to 7 CPU cycles, as instructions take.
    std::uint64_t cycles = 0;
    for (int i = 0; 2 * cycles < 16'000'000; ++i) {
      cycles += 3 + static_cast<std::uint64_t>(i % 5);
      advance_base_timer(bt, ic, std::min<std::uint64_t>(2 * cycles, 16'000'000));
      if (ic.pending_source() == irq::kBaseTimer) {
        ++interrupts;
        ic.begin_service(irq::kBaseTimer);
        ic.end_service();
      }
    }
    EXPECT_EQ(interrupts, r.interrupts) << "enable " << int{r.enable} << " select " << int{r.select};
    EXPECT_EQ(bt.step_counter(), 8192u);
    EXPECT_EQ(bt.read(kRegBtFlags), r.interrupts != 0 ? r.enable : 0);
  }
}

// The machine gives the base timer a time only at its due times (`next_due_time`), catches it
// up before a register write, and catches a copy up for a snapshot; that must match, step for
// step, a timer given every machine step. Each run changes the settings twice on the way, and
// one starts from a snapshot whose next step is 100 s late (taken one per machine step).
TEST(BaseTimerStepping, GivenOnlyItsDueTimesItMatchesATimerGivenEveryStep) {
  struct Settings {
    std::uint8_t enable;
    std::uint8_t select;
  };
  struct Run {
    const char* name;
    std::array<Settings, 3> settings;  // from the start, from 0.3 s, from 0.6 s
    bool late = false;
  };
  const Run runs[] = {
      {"64 Hz, then programmable every 7th, then off", {{{0x04, 0}, {0x80, 7}, {0x00, 0}}}},
      {"off, then 2 Hz, then 2,048 Hz and 2 Hz", {{{0x00, 0}, {0x01, 0}, {0x41, 0}}}},
      {"every step, then 32 Hz, then every step again", {{{0x80, 0}, {0x02, 0}, {0x80, 1}}}},
      {"a late next step, 512 Hz throughout", {{{0x20, 0}, {0x20, 0}, {0x20, 0}}}, true},
  };
  const auto load = [](BaseTimer& bt, std::uint64_t last, std::uint64_t counter, std::uint64_t next) {
    std::vector<std::uint8_t> bytes;
    SnapshotWriter w(bytes);
    w.u64(last);
    w.u64(counter);
    w.u64(next);
    for (int i = 0; i < 3; ++i) w.u8(0);
    SnapshotReader r(bytes);
    ASSERT_TRUE(bt.load(r));
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    BaseTimer every, lazy;
    InterruptController every_ic, lazy_ic;
    every_ic.write(kRegIntEnLo, 1 << irq::kBaseTimer);
    lazy_ic.write(kRegIntEnLo, 1 << irq::kBaseTimer);
    std::uint64_t cycles = 0;
    if (run.late) {
      cycles = 800'000'000;  // 100 s; the timer's last step was at 1 s
      load(every, 2 * cycles, 8192, 16'000'000 + 1953);
      load(lazy, 2 * cycles, 8192, 16'000'000 + 1953);
    }
    const std::uint64_t start = cycles;
    std::uint64_t due = lazy.next_due_time();
    int every_interrupts = 0, lazy_interrupts = 0, phase = -1;
    for (int i = 0; cycles - start < 8'000'000; ++i) {
      const std::uint64_t ran = cycles - start;
      const int now_phase = ran < 2'400'000 ? 0 : ran < 4'800'000 ? 1 : 2;
      if (now_phase != phase) {
        // A register write inside the instruction that starts now: the lazy timer first
        // takes the steps up to here; the write makes the machine look at it after.
        phase = now_phase;
        lazy.catch_up(2 * cycles);
        for (BaseTimer* bt : {&every, &lazy}) {
          bt->write(kRegBtEnable, run.settings[static_cast<std::size_t>(phase)].enable);
          bt->write(kRegBtSelect, run.settings[static_cast<std::size_t>(phase)].select);
        }
        due = 0;
      }
      cycles += 3 + static_cast<std::uint64_t>(i % 5);  // instructions of 3 to 7 cycles
      const std::uint64_t t = 2 * cycles;
      every.note_step(t);
      if (every.advance(t)) every_ic.request_interrupt(irq::kBaseTimer);
      if (t >= due) {
        advance_base_timer(lazy, lazy_ic, t);
        due = lazy.next_due_time();
      } else {
        lazy.note_step(t);
      }
      for (auto [ic, count] : {std::pair{&every_ic, &every_interrupts}, std::pair{&lazy_ic, &lazy_interrupts}}) {
        if (ic->pending_source() != irq::kBaseTimer) continue;
        ++*count;
        ic->begin_service(irq::kBaseTimer);
        ic->end_service();
      }
      ASSERT_EQ(lazy_interrupts, every_interrupts) << "at cycle " << cycles;
      if (i % 997 == 0 || cycles - start >= 8'000'000) {
        BaseTimer seen = lazy;  // as a snapshot sees it
        seen.catch_up(t);
        ASSERT_EQ(seen.step_counter(), every.step_counter()) << "at cycle " << cycles;
        ASSERT_EQ(seen.next_step_time(), every.next_step_time()) << "at cycle " << cycles;
        ASSERT_EQ(seen.last_time(), every.last_time());
        ASSERT_EQ(seen.read(kRegBtFlags), every.read(kRegBtFlags));
      }
    }
    EXPECT_GT(every_interrupts, 0);
  }
}

TEST(TimerSnapshot, RecordsHaveTheirSizesAndRoundTrip) {
  BaseTimer bt;
  Timers t;
  bt.write(kRegBtEnable, 0x41);
  bt.write(kRegBtSelect, 9);
  bt.advance(1953);
  t.write(lo(2), 0x34);
  t.write(hi(2), 0xD2);
  t.write(kRegTimerEnable, 0x04);
  t.run(1000);

  std::vector<std::uint8_t> bytes;
  SnapshotWriter w(bytes);
  bt.save(w);
  EXPECT_EQ(bytes.size(), 27u);
  t.save(w);
  EXPECT_EQ(bytes.size(), 71u);

  BaseTimer bt2;
  Timers t2;
  SnapshotReader r(bytes);
  ASSERT_TRUE(bt2.load(r));
  ASSERT_TRUE(t2.load(r));
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(bt2, bt);
  EXPECT_EQ(t2, t);
}

TEST(TimerSnapshot, LoadKeepsTwelveBitCountersAndThreeBitCodes) {
  std::vector<std::uint8_t> bytes;
  SnapshotWriter w(bytes);
  for (int n = 0; n < 4; ++n) {
    w.u16(0xFFFF);
    w.u16(0xF123);
    w.u8(0xFD);
    w.u8(2);  // any non-zero byte is true
    w.u8(0);
  }
  w.u64(5);
  w.u64(6);
  Timers t;
  SnapshotReader r(bytes);
  ASSERT_TRUE(t.load(r));
  EXPECT_EQ(t.timer(1).counter, 0xFFF);
  EXPECT_EQ(t.timer(1).reload, 0x123);
  EXPECT_EQ(t.timer(1).prescaler, 5);
  EXPECT_TRUE(t.timer(1).enabled);
  EXPECT_EQ(t.read(hi(1)), 0x5F);
  EXPECT_EQ(t.counted_to(), 5u);
  EXPECT_EQ(t.previous_run(), 6u);
}

TEST(TimerSnapshot, TruncatedRecordsChangeNothing) {
  Timers t;
  t.write(lo(0), 0x42);
  BaseTimer bt;
  bt.write(kRegBtSelect, 4);
  const Timers t_before = t;
  const BaseTimer bt_before = bt;
  const std::vector<std::uint8_t> short_bytes(26, 0x11);
  SnapshotReader r1(short_bytes);
  EXPECT_FALSE(bt.load(r1));
  SnapshotReader r2(short_bytes);
  EXPECT_FALSE(t.load(r2));
  EXPECT_EQ(r2.error()->text(), "savestate data is truncated");
  EXPECT_EQ(t, t_before);
  EXPECT_EQ(bt, bt_before);
}

}  // namespace
}  // namespace core
