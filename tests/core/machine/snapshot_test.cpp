// Snapshots: layout and size, exact round trips, and a reader that rejects every bad input
// with its own text while leaving the machine untouched.

#include <gtest/gtest.h>

#include "machine_fixture.hpp"

namespace core::test {
namespace {

// Offsets of fields in a power-on snapshot (all queues empty, flash in read mode).
constexpr std::size_t kHeader = 10;
constexpr std::size_t kFixedEnd = 32'850;
constexpr std::size_t kBankRegisters = kHeader + 16 + 32'768;  // after the CPU and the RAM
constexpr std::size_t kPinsPart = kFixedEnd;
constexpr std::size_t kSound = kPinsPart + 11 + 71;
constexpr std::size_t kExternal = kSound + 35 + 7 + 24;
constexpr std::size_t kFlashMode = kExternal + kOtpSize + kFlashSize;
constexpr std::size_t kRingIndex = kFlashMode + 1;
constexpr std::size_t kLcd = kRingIndex + 1 + 6;
constexpr std::size_t kLcdCommand = kLcd + 1;
constexpr std::size_t kLcdPointer = kLcd + 1 + 1 + 8 + 13'328;
constexpr std::size_t kPowerOnSize = 2'159'895;

TEST(Snapshot, PowerOnSnapshotHasTheDocumentedSizeAndLayout) {
  TestMachine m = make_machine();
  const std::vector<std::uint8_t> s = m->save_snapshot();
  ASSERT_EQ(s.size(), kPowerOnSize);
  EXPECT_EQ(std::string(s.begin(), s.begin() + 8), "VREL2SAV");
  EXPECT_EQ(s[8], 1);
  EXPECT_EQ(s[9], 0);
  EXPECT_EQ(s[kHeader + 8], 0x00);       // SP
  EXPECT_EQ(s[kHeader + 9], 0x00);       // PC low: reset vector 0x4000
  EXPECT_EQ(s[kHeader + 10], 0x40);
  EXPECT_EQ(s[kBankRegisters + 1], 0x80);  // 0x37 stored value, not its read value
  EXPECT_EQ(s[kSound + 1], 0);           // channel 0 mode tag PCM ...
  EXPECT_EQ(s[kSound + 6], 128);         // ... empty queue, current sample 128
  EXPECT_EQ(s[kFlashMode], 0);
  EXPECT_EQ(s[kLcdCommand], 255);        // no active LCD command
  EXPECT_EQ(s[s.size() - 2], 0xFF);      // contrast 0x1FF
  EXPECT_EQ(s[s.size() - 1], 0x01);
}

TEST(Snapshot, RestoresIntoAFreshMachineByteIdentically) {
  TestMachine m = make_machine();
  const std::vector<std::uint8_t> s = m->save_snapshot();
  TestMachine fresh = make_machine(nop_otp(0x5000), std::vector<std::uint8_t>(kFlashSize, 0xFF));
  ASSERT_TRUE(fresh->read_snapshot(s).has_value());
  EXPECT_EQ(fresh->save_snapshot(), s);
  EXPECT_EQ(fresh->cpu().PC, 0x4000);
  EXPECT_EQ(fresh.pins->applied, 1);
}

TEST(Snapshot, RunningStateRoundTripsAndRunsOnIdentically) {
  // A machine in the middle of things: a flash command, an LCD window, queued sound, DMA
  // registers, banks, ports. Restoring its snapshot elsewhere and running both machines the
  // same number of cycles must give the same bytes again.
  TestMachine a = make_machine();
  St2205u& soc = a.soc();
  soc.bus_write(0x1F, 0x0C);                 // channel 1 delta, others PCM
  for (std::uint8_t v : {10, 20, 30}) soc.bus_write(0x10, v);
  soc.bus_write(0x12, 100);
  soc.bus_write(0x13, 7);
  soc.bus_write(0x20, 0xF0);                 // timer 0 running
  soc.bus_write(0x21, 0x8F);
  soc.bus_write(0x28, 0x01);
  soc.bus_write(0x36, 0x33);
  soc.bus_write(0x6F, 0x12);
  soc.bus_write(0x34, 0x40);                 // window C: flash
  soc.bus_write(0x8AAA, 0xAA);
  soc.bus_write(0x8555, 0x55);               // two entries in the flash command ring
  soc.bus_write(0x34, 0xC0);                 // window C: LCD
  soc.bus_write(0x8000, 0x75);
  soc.bus_write(0x8001, 3);
  a->run_until(5000);
  const std::vector<std::uint8_t> s = a->save_snapshot();
  EXPECT_GT(s.size(), kPowerOnSize);         // queues and ring entries add bytes

  TestMachine b = make_machine();
  ASSERT_TRUE(b->read_snapshot(s).has_value());
  EXPECT_EQ(b->save_snapshot(), s);
  a->run_until(40'000);
  b->run_until(40'000);
  EXPECT_EQ(a->save_snapshot(), b->save_snapshot());
}

// A save taken while a window shows flash (as a game's always does): after the restore the
// window reads the snapshot's flash, not the one the machine held before, at the right offset.
TEST(Snapshot, AWindowOnFlashReadsTheRestoredFlash) {
  TestMachine a = make_machine();
  a.soc().bus_write(0x34, 0x41);  // window C: flash from offset 0x8000
  const std::vector<std::uint8_t> s = a->save_snapshot();
  TestMachine b = make_machine(nop_otp(), std::vector<std::uint8_t>(kFlashSize, 0x00));
  ASSERT_TRUE(b->read_snapshot(s).has_value());
  for (const std::uint16_t address : {0x8000, 0x9234, 0xFFFF}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(b.soc().bus_read(address), patterned_flash()[0x8000 + (address & 0x7FFF)]);
  }
}

TEST(Snapshot, RestoreHandsTheRestoredPictureToTheFrameSink) {
  TestMachine a = make_machine();
  a.soc().bus_write(0x34, 0xC0);
  a.soc().bus_write(0x8000, 0xAF);
  const auto s = a->save_snapshot();
  TestMachine b = make_machine();
  ASSERT_TRUE(b->read_snapshot(s).has_value());
  ASSERT_EQ(b.frames->frames.size(), 1u);
  EXPECT_EQ(b.frames->frames[0][0], 255);  // display on, all-zero memory: white
}

TEST(Snapshot, MaskedAndFlagFieldsAreNormalised) {
  TestMachine m = make_machine();
  std::vector<std::uint8_t> s = m->save_snapshot();
  s[kBankRegisters + 7] = 0xFF;  // register 0x35
  s[kHeader + 15] = 0x7F;        // CPU waiting flag: any non-zero byte is true
  ASSERT_TRUE(m->read_snapshot(s).has_value());
  EXPECT_EQ(m->soc().bus_read(0x35), 0xFF);
  EXPECT_EQ(m->save_snapshot()[kBankRegisters + 7], 0x87);
  EXPECT_TRUE(m->cpu().waiting);
  EXPECT_EQ(m->save_snapshot()[kHeader + 15], 1);
}

struct BadSnapshot {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> damage;
  const char* text;
};

TEST(Snapshot, EveryBadInputIsRejectedWithItsTextAndChangesNothing) {
  const auto set_u64 = [](std::vector<std::uint8_t>& s, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const BadSnapshot cases[] = {
      {"empty", [](auto& s) { s.clear(); }, "savestate data is truncated"},
      {"nine bytes of magic", [](auto& s) { s.resize(9); }, "savestate data is truncated"},
      {"nine other bytes", [](auto& s) { s.assign(9, 'x'); }, "not a savestate file"},
      {"magic only", [](auto& s) { s.resize(8); }, "savestate data is truncated"},
      {"wrong magic, full length", [](auto& s) { s[7] = 'W'; }, "not a savestate file"},
      {"version 2", [](auto& s) { s[8] = 2; }, "unsupported savestate version 2"},
      {"version 256", [](auto& s) { s[8] = 0; s[9] = 1; }, "unsupported savestate version 256"},
      {"cut inside the CPU", [](auto& s) { s.resize(kHeader + 5); }, "savestate data is truncated"},
      {"cut inside the flash", [](auto& s) { s.resize(kExternal + kOtpSize + 1000); }, "savestate data is truncated"},
      {"last byte missing", [](auto& s) { s.pop_back(); }, "savestate data is truncated"},
      {"one byte too many", [](auto& s) { s.push_back(0); }, "savestate data has trailing bytes"},
      {"PSG channel mode 2", [](auto& s) { s[kSound + 1] = 2; }, "corrupt savestate field: PSG channel mode"},
      {"PSG queue longer than the data",
       [](auto& s) { s[kSound + 2] = 0xFF; s[kSound + 3] = 0xFF; s[kSound + 4] = 0xFF; s[kSound + 5] = 0xFF; },
       "savestate data is truncated"},
      {"flash mode 2", [](auto& s) { s[kFlashMode] = 2; }, "corrupt savestate field: flash read mode"},
      {"flash ring index 6", [](auto& s) { s[kRingIndex] = 6; }, "corrupt savestate field: flash command ring index"},
      {"LCD command 43", [](auto& s) { s[kLcdCommand] = 43; }, "corrupt savestate field: LCD command"},
      {"LCD command 254", [](auto& s) { s[kLcdCommand] = 254; }, "corrupt savestate field: LCD command"},
      {"LCD pointer past the memory",
       [&](auto& s) { set_u64(s, kLcdPointer, 13'329); },
       "corrupt savestate field: LCD DDRAM pointer"},
      {"LCD pointer far out",
       [&](auto& s) { set_u64(s, kLcdPointer, ~std::uint64_t{0}); },
       "corrupt savestate field: LCD DDRAM pointer"},
  };
  for (const BadSnapshot& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine m = make_machine();
    // A machine in a state of its own: a flash byte programmed and status mode on.
    m.soc().bus_write(0x34, 0x40);
    m.soc().bus_write(0x8AAA, 0xAA);
    m.soc().bus_write(0x8555, 0x55);
    m.soc().bus_write(0x8AAA, 0xA0);
    m.soc().bus_write(0x8123, 0x00);
    m->run_until(100);
    const std::vector<std::uint8_t> before = m->save_snapshot();

    TestMachine source = make_machine(nop_otp(0x6000), std::vector<std::uint8_t>(kFlashSize, 0x11));
    std::vector<std::uint8_t> bad = source->save_snapshot();
    c.damage(bad);
    auto result = m->read_snapshot(bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.text);
    EXPECT_EQ(m->save_snapshot(), before);
    EXPECT_EQ(m.pins->applied, 0);
    EXPECT_TRUE(m.frames->frames.empty());
  }
}

// A save slot keeps the USB block beside the snapshot once the firmware has used it, so a
// save taken on the bus resumes on the bus. A machine that never used the block writes the
// plain snapshot, and a plain snapshot (an older slot) still reads, the block left alone.
TEST(Snapshot, ASaveSlotKeepsTheUsbBlockOnceTheFirmwareUsedIt) {
  constexpr std::size_t kUsbPart = 4 + 234;
  TestMachine fresh = make_machine();
  EXPECT_EQ(fresh->slot_snapshot(), fresh->save_snapshot());
  EXPECT_EQ(fresh->slot_snapshot().size(), kPowerOnSize);

  // On the bus, with a packet armed on EP1 IN.
  TestMachine a = make_machine();
  (void)captured_log([&] {  // the register writes report themselves
    a.soc().bus_write(0x71, 0x87);
    a.soc().bus_write(0x70, 0x84);
    a.soc().bus_write(0x0240, 0xAB);
    a.soc().bus_write(0x73, 0x08);
  });
  ASSERT_TRUE(a.soc().usb.attached());
  const std::vector<std::uint8_t> slot = a->slot_snapshot();
  ASSERT_EQ(slot.size(), a->save_snapshot().size() + kUsbPart);
  EXPECT_EQ(std::string(slot.end() - kUsbPart, slot.end() - kUsbPart + 4), "USB1");

  TestMachine b = make_machine();
  ASSERT_TRUE(b->read_slot_snapshot(slot).has_value());
  EXPECT_TRUE(b.soc().usb.attached());
  EXPECT_TRUE(b.soc().usb == a.soc().usb);
  EXPECT_EQ(b->slot_snapshot(), slot);
  const auto in = b.soc().usb.handle_request({1, UsbToken::In, {}});
  EXPECT_EQ(in.kind, UsbReplyKind::Data);
  EXPECT_EQ(in.data, std::vector<std::uint8_t>{0xAB}) << "the armed packet goes out after the resume";

  // The rollback's reader knows no USB part; an older slot's plain snapshot leaves the block.
  TestMachine c = make_machine();
  EXPECT_EQ(c->read_snapshot(slot).error().text(), "savestate data has trailing bytes");
  ASSERT_TRUE(c->read_slot_snapshot(a->save_snapshot()).has_value());
  EXPECT_TRUE(c.soc().usb.untouched());

  const BadSnapshot cases[] = {
      {"cut inside the USB part", [](auto& s) { s.pop_back(); }, "savestate data is truncated"},
      {"one byte too many", [](auto& s) { s.push_back(0); }, "savestate data has trailing bytes"},
      {"another tag", [&](auto& s) { s[s.size() - kUsbPart + 3] = '2'; }, "savestate data has trailing bytes"},
      {"EP0 state 4", [&](auto& s) { s[s.size() - kUsbPart + 4 + 9] = 4; }, "corrupt savestate field: USB block"},
      {"EP1 IN fill 65", [&](auto& s) { s[s.size() - kUsbPart + 4 + 84] = 65; }, "corrupt savestate field: USB block"},
  };
  for (const BadSnapshot& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine m = make_machine();
    const auto before = m->slot_snapshot();
    std::vector<std::uint8_t> bad = slot;
    c.damage(bad);
    auto result = m->read_slot_snapshot(bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.text);
    EXPECT_EQ(m->slot_snapshot(), before);
    EXPECT_TRUE(m.soc().usb.untouched());
  }
}

TEST(Snapshot, PointerAtTheEndOfDisplayMemoryIsAccepted) {
  TestMachine m = make_machine();
  std::vector<std::uint8_t> s = m->save_snapshot();
  s[kLcdPointer] = static_cast<std::uint8_t>(13'328 & 0xFF);
  s[kLcdPointer + 1] = static_cast<std::uint8_t>(13'328 >> 8);
  EXPECT_TRUE(m->read_snapshot(s).has_value());
  EXPECT_EQ(m->soc().external().lcd().pointer(), 13'328u);
}

TEST(Snapshot, AllTheErrorTexts) {
  using K = SnapshotError::Kind;
  EXPECT_EQ((SnapshotError{K::Truncated, 0, {}}).text(), "savestate data is truncated");
  EXPECT_EQ((SnapshotError{K::TrailingBytes, 0, {}}).text(), "savestate data has trailing bytes");
  EXPECT_EQ((SnapshotError{K::NotASavestate, 0, {}}).text(), "not a savestate file");
  EXPECT_EQ((SnapshotError{K::UnsupportedVersion, 7, {}}).text(), "unsupported savestate version 7");
  EXPECT_EQ((SnapshotError{K::CorruptField, 0, "LCD command"}).text(), "corrupt savestate field: LCD command");
}

TEST(SnapshotReader, CountsAreCheckedAgainstTheBytesLeft) {
  const std::uint8_t data[] = {3, 0, 0, 0, 1, 2, 3, 4, 5, 6};
  {
    SnapshotReader r(data);
    EXPECT_EQ(r.count(2), 3u);  // six bytes follow: three 2-byte elements fit
  }
  {
    SnapshotReader r(data);
    EXPECT_EQ(r.count(4), 0u);  // twelve bytes would be needed
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(r.error()->kind, SnapshotError::Kind::Truncated);
    EXPECT_EQ(r.u8(), 0);       // sticky: nothing more is read
  }
}

}  // namespace
}  // namespace core::test

namespace core::test {
namespace {

std::uint64_t u64_at(const std::vector<std::uint8_t>& s, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(s[at + i]) << (8 * i);
  return v;
}

TEST(Snapshot, IdleTimersAreCurrentInSnapshotsAndCountOnlyFromTheirEnable) {
  // While no timer is enabled the machine does not run them every step; their cycle counts
  // must still read as if it had, and an enable must count from that step on, not from 0.
  constexpr std::size_t kTimerCounts = kPinsPart + 11 + 27 + 4 * 7;
  TestMachine m = make_machine();
  m->run_until(1000);  // NOPs of 2 cycles: exactly 1000
  const auto s = m->save_snapshot();
  EXPECT_EQ(u64_at(s, kTimerCounts), 1000u);
  EXPECT_EQ(u64_at(s, kTimerCounts + 8), 1000u);
  m.soc().bus_write(0x20, 0xF0);  // reload and counter 0xFF0, prescaler code 0, auto-reload
  m.soc().bus_write(0x21, 0x8F);
  m.soc().bus_write(0x3E, 0x02);  // timer 0 interrupt enabled, to see any overflow
  m.soc().bus_write(0x28, 0x01);
  m->step();                      // cycles 1001 and 1002: exactly one count
  EXPECT_EQ(m.soc().timers.timer(0).counter, 0xFF1);
  EXPECT_EQ(m.soc().interrupts.requests() & 0x02, 0);
  m->step();
  EXPECT_EQ(m.soc().timers.timer(0).counter, 0xFF2);
}

}  // namespace
}  // namespace core::test
