#include "core/interrupts.hpp"

#include "mini_machine.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace core {
namespace {

constexpr std::uint8_t kNop = 0xEA, kRti = 0x40, kSei = 0x78, kWai = 0xCB, kCli = 0x58;

// Enables every source.
void enable_all(InterruptController& ic) {
  ic.write(kRegIntEnLo, 0xFF);
  ic.write(kRegIntEnHi, 0xFF);
}

TEST(InterruptSources, VectorsAndRequestBitsFollowThePriorityTable) {
  struct Row {
    int source;
    int bit;
    std::uint16_t vector;
  };
  const std::vector<Row> rows = {
      {0, 0, 0x7FF8},  {1, 1, 0x7FF6},  {4, 4, 0x7FF0},  {6, 6, 0x7FEC},
      {12, 12, 0x7FE0}, {13, 14, 0x7FDC}, {14, 15, 0x7FDA},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(request_bit_of(r.source), r.bit) << r.source;
    EXPECT_EQ(source_of_bit(r.bit), r.source) << r.source;
    EXPECT_EQ(vector_of(r.source), r.vector) << r.source;
  }
  EXPECT_EQ(source_of_bit(13), -1);
}

TEST(InterruptRegisters, WritesFollowTheirOwnRules) {
  InterruptController ic;
  enable_all(ic);
  EXPECT_EQ(ic.read(kRegIntEnLo), 0xFF);
  EXPECT_EQ(ic.read(kRegIntEnHi), 0xDF) << "bit 13 does not exist";

  for (int s = 0; s < irq::kSourceCount; ++s) ic.request_interrupt(s);
  EXPECT_EQ(ic.read(kRegIntReqLo), 0xFF);
  EXPECT_EQ(ic.read(kRegIntReqHi), 0xDF);

  ic.write(kRegIntReqLo, 0xF0);  // 0 clears, 1 keeps
  EXPECT_EQ(ic.read(kRegIntReqLo), 0xF0);
  ic.write(kRegIntReqLo, 0xFF);  // 1 never sets
  EXPECT_EQ(ic.read(kRegIntReqLo), 0xF0);
  ic.write(kRegIntReqHi, 0xFF);
  EXPECT_EQ(ic.read(kRegIntReqHi), 0xDF);

  // Clearing the firmware's view leaves the pending word alone.
  EXPECT_EQ(ic.pending(), 0xDFFF);
}

TEST(InterruptRequests, OnlyEnabledSourcesAreRememberedAndPendingOutlivesTheirEnable) {
  InterruptController ic;
  ic.request_interrupt(irq::kBaseTimer);
  ic.write(kRegIntEnLo, 1 << irq::kBaseTimer);
  EXPECT_EQ(ic.pending(), 0) << "a request while disabled is forgotten, not held back";
  EXPECT_FALSE(ic.pending_source());

  ic.request_interrupt(irq::kBaseTimer);
  ic.write(kRegIntEnLo, 0);
  ic.write(kRegIntReqLo, 0);
  EXPECT_EQ(ic.pending_source(), irq::kBaseTimer) << "disable and request clear do not cancel it";

  ic.request_interrupt(-1);
  ic.request_interrupt(irq::kSourceCount);
  EXPECT_EQ(ic.pending(), 1 << irq::kBaseTimer);
}

TEST(InterruptRequests, RtcSourceUsesBitFifteen) {
  InterruptController ic;
  ic.write(kRegIntEnHi, 0x80);
  ic.request_interrupt(irq::kRtc);
  EXPECT_EQ(ic.read(kRegIntReqHi), 0x80);
  EXPECT_EQ(ic.pending_source(), irq::kRtc);
}

TEST(InterruptEntry, PushesStateAndTakesTheVectorFromTheInterruptBank) {
  test::MiniMachine m;
  enable_all(m.ic);
  m.cpu.PC = 0x0200;
  m.cpu.C = true;
  m.cpu.N = true;
  m.cpu.D = true;
  m.set_vector(irq::kTimer0, 0x1111, 0x0300);
  m.ic.request_interrupt(irq::kTimer0);

  m.step();  // NOP at 0x0200, then entry

  ASSERT_EQ(m.entered, std::vector<int>{irq::kTimer0});
  EXPECT_EQ(m.cpu.PC, 0x0300) << "vector read while the in-service flag is set";
  EXPECT_TRUE(m.ic.in_service());
  EXPECT_EQ(m.cpu.SP, 0xFC);
  EXPECT_EQ(m.memory[0x1FF], 0x02);
  EXPECT_EQ(m.memory[0x1FE], 0x01);
  EXPECT_EQ(m.memory[0x1FD], 0x89) << "N, D and C; bits 4 and 5 pushed as 0";
  EXPECT_FALSE(m.cpu.I) << "entry leaves I alone";
  EXPECT_TRUE(m.cpu.D) << "entry leaves D alone";
  EXPECT_EQ(m.ic.pending(), 0);
  EXPECT_EQ(m.ic.read(kRegIntReqLo), 1 << 1) << "the firmware's request bit stays";
  EXPECT_EQ(m.cpu.cycles, 2u) << "entry takes no cycles";
}

TEST(InterruptEntry, LowerBitFirstAndTheOtherWaitsForRtiPlusOneInstruction) {
  test::MiniMachine m;
  enable_all(m.ic);
  m.cpu.PC = 0x0200;
  m.set_vector(irq::kBaseTimer, 0, 0x0300);
  m.set_vector(irq::kTimer0, 0, 0x0310);
  m.load(0x0300, {kRti});
  m.load(0x0310, {kRti});
  m.ic.request_interrupt(irq::kBaseTimer);
  m.ic.request_interrupt(irq::kTimer0);

  m.step();  // NOP, enter timer 0
  EXPECT_EQ(m.entered, std::vector<int>{irq::kTimer0});
  m.step();  // RTI: the step began in service, so nothing is entered after it
  EXPECT_FALSE(m.ic.in_service());
  EXPECT_EQ(m.cpu.PC, 0x0201);
  EXPECT_EQ(m.entered.size(), 1u);
  m.step();  // one more instruction, then the base timer
  EXPECT_EQ(m.entered, (std::vector<int>{irq::kTimer0, irq::kBaseTimer}));
  EXPECT_EQ(m.cpu.PC, 0x0300);
  EXPECT_EQ(m.memory[0x1FE], 0x02) << "return address is after the extra NOP";
}

TEST(InterruptEntry, NothingNestsWhileInServiceWhateverTheIFlag) {
  test::MiniMachine m;
  enable_all(m.ic);
  m.cpu.PC = 0x0200;
  m.set_vector(irq::kBaseTimer, 0, 0x0300);
  m.set_vector(irq::kPortEdge, 0, 0x0380);
  m.load(0x0300, {kCli, kNop, kNop, kNop, kRti});
  m.ic.request_interrupt(irq::kBaseTimer);
  m.step();
  ASSERT_EQ(m.entered, std::vector<int>{irq::kBaseTimer});

  m.ic.request_interrupt(irq::kPortEdge);  // higher priority, I clear inside the handler
  m.steps(4);                              // CLI, NOP, NOP, NOP
  EXPECT_EQ(m.entered.size(), 1u);
  m.step();  // RTI
  EXPECT_EQ(m.entered.size(), 1u);
  m.step();
  EXPECT_EQ(m.entered, (std::vector<int>{irq::kBaseTimer, irq::kPortEdge}));
}

TEST(InterruptEntry, WaiWithISetWakesAndContinuesWithoutEntering) {
  test::MiniMachine m;
  enable_all(m.ic);
  m.cpu.PC = 0x0200;
  m.load(0x0200, {kSei, kWai, kNop});
  m.steps(2);
  ASSERT_TRUE(m.cpu.waiting);
  m.steps(5);
  EXPECT_TRUE(m.cpu.waiting);
  EXPECT_EQ(m.cpu.PC, 0x0202);

  m.ic.request_interrupt(irq::kUsb);
  m.step();  // still a waiting step; the entry logic clears the wait flag
  EXPECT_FALSE(m.cpu.waiting);
  m.step();
  EXPECT_EQ(m.cpu.PC, 0x0203) << "runs on after the WAI";
  EXPECT_TRUE(m.entered.empty());
  EXPECT_EQ(m.ic.pending_source(), irq::kUsb) << "the request stays pending";
}

TEST(InterruptEntry, WaiWakesOnlyForAPendingSource) {
  test::MiniMachine m;
  m.cpu.PC = 0x0200;
  m.load(0x0200, {kWai});
  m.step();
  m.ic.request_interrupt(irq::kUsb);  // not enabled: forgotten
  m.steps(3);
  EXPECT_TRUE(m.cpu.waiting);
}

TEST(InterruptSnapshot, RecordIsSevenBytesAndMasksOnLoad) {
  InterruptController ic;
  enable_all(ic);
  ic.request_interrupt(irq::kRtc);
  ic.request_interrupt(irq::kTimer0 + 2);
  ic.begin_service(irq::kTimer0 + 2);

  std::vector<std::uint8_t> bytes;
  SnapshotWriter w(bytes);
  ic.save(w);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x08, 0x80, 0x00, 0x80, 0xFF, 0xDF, 0x01}));

  InterruptController back;
  SnapshotReader r(bytes);
  ASSERT_TRUE(back.load(r));
  EXPECT_EQ(back, ic);

  const std::vector<std::uint8_t> all_ones(7, 0xFF);
  SnapshotReader r2(all_ones);
  ASSERT_TRUE(back.load(r2));
  EXPECT_EQ(back.read(kRegIntReqHi), 0xDF);
  EXPECT_EQ(back.pending(), 0xDFFF);
  EXPECT_EQ(back.read(kRegIntEnHi), 0xDF);
  EXPECT_TRUE(back.in_service());
}

TEST(InterruptSnapshot, ShortRecordIsTruncatedAndChangesNothing) {
  InterruptController ic;
  enable_all(ic);
  const InterruptController before = ic;
  const std::vector<std::uint8_t> six(6, 0);
  SnapshotReader r(six);
  EXPECT_FALSE(ic.load(r));
  ASSERT_TRUE(r.error());
  EXPECT_EQ(r.error()->text(), "savestate data is truncated");
  EXPECT_EQ(ic, before);
}

}  // namespace
}  // namespace core
