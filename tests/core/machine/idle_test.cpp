// A CPU waiting for an interrupt: the machine says up to which cycle nothing can end the wait
// (the emulation thread sleeps that long), and that answer must be the truth: still waiting
// one cycle before it, woken at it. Sources that are not enabled, a cable that has not
// changed and an infrared port with nothing linked end nothing, so they must not shorten it.

#include <gtest/gtest.h>

#include <initializer_list>

#include "common/channel.hpp"
#include "core/button_pins.hpp"
#include "core/ir_pins.hpp"
#include "core/ir_replay.hpp"
#include "core/machine.hpp"
#include "core/usb_host_link.hpp"
#include "machine_fixture.hpp"

namespace core::test {
namespace {

// `setup` at 0x4000 (registers are written through page zero), then WAI in a loop. The
// interrupt flag is set: a pending source ends the wait without entering a handler.
std::vector<std::uint8_t> waiting_otp(std::initializer_list<std::uint8_t> setup) {
  std::vector<std::uint8_t> otp = nop_otp();
  std::size_t at = 0;
  otp[at++] = 0x78;  // SEI
  for (std::uint8_t b : setup) otp[at++] = b;
  otp[at++] = 0xCB;  // WAI
  otp[at++] = 0x80;  // BRA back to the WAI
  otp[at++] = 0xFD;
  return otp;
}

// A waiting machine with button pins (or the infrared adapter around them) and, when given,
// a USB cable.
struct IdleRig {
  std::shared_ptr<IrLinkStatus> ir_status = std::make_shared<IrLinkStatus>();
  common::Receiver<IrEdgeBatch> ir_batches;
  common::Sender<TaggedEdge> ir_incoming;
  std::unique_ptr<IrReplay> replay;
  std::unique_ptr<Machine> machine;

  IdleRig(const std::vector<std::uint8_t>& otp, bool infrared) {
    std::unique_ptr<PinsProvider> pins =
        std::make_unique<ButtonPins>(std::make_shared<Buttons>(0), std::make_shared<std::atomic<std::uint64_t>>(0));
    if (infrared) {
      auto [batch_tx, batch_rx] = common::channel<IrEdgeBatch>();
      auto [edge_tx, edge_rx] = common::channel<TaggedEdge>();
      ir_batches = std::move(batch_rx);
      ir_incoming = std::move(edge_tx);
      replay = std::make_unique<IrReplay>(ir_status, std::move(batch_tx), std::move(edge_rx));
      pins = std::make_unique<IrPins>(std::move(pins), *replay);
    }
    auto built = Machine::create(otp, patterned_flash(), [](const LcdFrame&, std::size_t) {}, std::move(pins), nullptr);
    EXPECT_TRUE(built.has_value());
    machine = std::move(*built);
  }
};

constexpr std::uint64_t kSettled = 40'000;  // past the set-up and the first USB look

TEST(MachineIdle, TheWaitEndsExactlyWhereTheMachineSaid) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> otp;
    std::uint64_t expected;  // 0: only checked against the machine's behaviour
  };
  const std::vector<Case> cases = {
      // Base-timer event bit 2 fires every 128 steps of 8,192 a second: step 128 falls at
      // 250,000 ticks, cycle 125,000.
      {"base timer every 128 steps", waiting_otp({0xA9, 0x04, 0x85, 0x2A, 0xA9, 0x40, 0x85, 0x3E}), 125'000},
      // Bit 7 with divisor 100 fires at step 100: 195,312 ticks.
      {"base timer by its divisor",
       waiting_otp({0xA9, 100, 0x85, 0x2C, 0xA9, 0x80, 0x85, 0x2A, 0xA9, 0x40, 0x85, 0x3E}), 97'656},
      // Timer 0 from 0xF00, a count every 2 cycles, its source enabled.
      {"timer 0 overflow",
       waiting_otp({0xA9, 0x00, 0x85, 0x20, 0xA9, 0x0F, 0x85, 0x21, 0xA9, 0x01, 0x85, 0x28, 0xA9, 0x02, 0x85, 0x3E}),
       0},
      // The clock at 58 seconds with the minute event enabled: the wait ends two seconds on.
      {"clock minute", waiting_otp({0xA9, 0x01, 0x85, 0x2E, 0xA9, 58, 0x85, 0x2F, 0xA9, 0x80, 0x85, 0x3F}),
       2 * kCpuCyclesPerSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IdleRig rig(c.otp, false);
    Machine& m = *rig.machine;
    m.run_until(200);
    ASSERT_TRUE(m.cpu().waiting);
    const std::uint64_t until = m.idle_until();
    ASSERT_GT(until, m.cycles());
    ASSERT_NE(until, UINT64_MAX);
    if (c.expected != 0) {
      EXPECT_EQ(until, c.expected);
    }
    // Run in two pieces: the answer does not depend on where runs start.
    m.run_until(until / 2);
    EXPECT_EQ(m.idle_until(), until);
    m.run_until(until - 1);
    EXPECT_TRUE(m.cpu().waiting) << "woken before " << until;
    m.run_until(until);
    EXPECT_FALSE(m.cpu().waiting) << "still waiting at " << until;
  }
}

TEST(MachineIdle, WhatCannotEndTheWaitDoesNotShortenIt) {
  const auto base_timer = waiting_otp({0xA9, 0x04, 0x85, 0x2A, 0xA9, 0x40, 0x85, 0x3E});
  // The base timer runs but its source is off; the clock counts seconds with no event on.
  const auto nothing_enabled = waiting_otp({0xA9, 0x04, 0x85, 0x2A});

  {
    SCOPED_TRACE("no enabled source");
    IdleRig rig(nothing_enabled, false);
    rig.machine->run_until(kSettled);
    EXPECT_EQ(rig.machine->idle_until(), UINT64_MAX);
    rig.machine->run_until(3 * kCpuCyclesPerSecond);
    EXPECT_TRUE(rig.machine->cpu().waiting);
  }
  {
    SCOPED_TRACE("a cable that stays plugged in, no request");
    IdleRig rig(base_timer, false);
    auto cable = make_usb_cable("idle", std::make_shared<CableFlag>(true));
    rig.machine->set_usb_host_link(std::move(cable.link));
    rig.machine->run_until(kSettled);
    EXPECT_EQ(rig.machine->soc().usb.cable_state(), true);
    EXPECT_EQ(rig.machine->idle_until(), 125'000u);
    // A plug change is looked at no earlier than 16,000 cycles after the last look.
    cable.endpoint->cable_plugged->store(false);
    EXPECT_EQ(rig.machine->idle_until(), kSettled);
    // A request waits for the next look.
    cable.endpoint->cable_plugged->store(true);
    ASSERT_TRUE(cable.endpoint->requests.send({1, UsbToken::In, {}}));
    EXPECT_EQ(rig.machine->idle_until(), kSettled);
  }
  {
    SCOPED_TRACE("an infrared port with nothing linked");
    IdleRig rig(base_timer, true);
    rig.machine->run_until(kSettled);
    EXPECT_EQ(rig.machine->idle_until(), 125'000u);
    // Linked, the port's light is looked at every 256 ticks but changes only at its edges:
    // none is scheduled.
    rig.ir_status->linked = true;
    EXPECT_EQ(rig.machine->idle_until(), 125'000u);
  }
}

// An edge from a linked peer is played 10 ms of machine time after it arrived; a waiting CPU
// with the port-4 edge interrupt on wakes at the look that plays it, where the machine said.
TEST(MachineIdle, AnIncomingInfraredEdgeEndsTheWaitWhereItIsPlayed) {
  // Edge detector on (0x3A bit 1: falling edges of port 4 bit 1), source 0 enabled.
  IdleRig rig(waiting_otp({0xA9, 0x02, 0x85, 0x3A, 0xA9, 0x01, 0x85, 0x3E}), true);
  rig.ir_status->linked = true;
  rig.ir_status->generation = 1;
  Machine& m = *rig.machine;
  m.run_until(kSettled);
  ASSERT_TRUE(m.cpu().waiting);
  ASSERT_TRUE(rig.ir_incoming.send({1, 1'000'000, 1}));
  m.run_until(kSettled + 100);  // the edge is taken at the next look and scheduled
  ASSERT_TRUE(rig.replay->next_play_time().has_value());
  const std::uint64_t until = m.idle_until();
  EXPECT_GE(2 * until, *rig.replay->next_play_time());
  EXPECT_LT(2 * until, *rig.replay->next_play_time() + 2 * IrPins::kEvalInterval);
  m.run_until(until - 1);
  EXPECT_TRUE(m.cpu().waiting);
  m.run_until(until);
  EXPECT_FALSE(m.cpu().waiting);
}

}  // namespace
}  // namespace core::test
