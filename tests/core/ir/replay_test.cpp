// Edge replay and rollback decisions, driven through the real queues with scripted machine
// times (16 MHz: 16,000 ticks per millisecond, 62.5 ns per tick).

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/ir_pins.hpp"
#include "core/ir_replay.hpp"

namespace core {
namespace {

using netplay::IrEdge;
constexpr std::uint64_t kMs = 16'000;  // ticks
constexpr std::uint64_t kSecond = 16'000'000;

struct Rig {
  std::shared_ptr<IrLinkStatus> status = std::make_shared<IrLinkStatus>();
  common::Receiver<IrEdgeBatch> out;
  common::Sender<TaggedEdge> in;
  std::unique_ptr<IrReplay> replay;

  Rig() {
    auto [batch_tx, batch_rx] = common::channel<IrEdgeBatch>();
    auto [edge_tx, edge_rx] = common::channel<TaggedEdge>(kTaggedEdgeQueueLimit);
    out = std::move(batch_rx);
    in = std::move(edge_tx);
    replay = std::make_unique<IrReplay>(status, std::move(batch_tx), std::move(edge_rx));
  }
  // What the link thread does when a link comes up or goes down.
  void set_linked(bool linked) {
    if (status->linked.exchange(linked) != linked) status->generation.fetch_add(1);
  }
  void arrive(std::uint64_t e, std::uint8_t level, std::optional<std::uint64_t> generation = std::nullopt) {
    ASSERT_TRUE(in.send({generation.value_or(status->generation.load()), e, level}));
  }
  std::vector<IrEdgeBatch> sent() {
    std::vector<IrEdgeBatch> batches;
    while (auto b = out.try_recv()) batches.push_back(std::move(*b));
    return batches;
  }
};

// One scripted step. The link thread counts a generation on every link change; the machine
// notices it at its next look at the receiver (LevelAt), which also clears the replay state.
struct Link { bool on = true; };
struct Led { std::uint64_t t; std::uint8_t level; };
struct Arrive { std::uint64_t e; std::uint8_t level; std::optional<std::uint64_t> generation = std::nullopt; };
struct LevelAt { std::uint64_t t; std::uint8_t expect; };
struct Enable { std::uint64_t t; bool on; };
struct Mark { std::uint64_t t; };
struct Check { std::uint64_t t; IrRollbackAction expect; };
struct Advance { std::uint64_t restored; std::uint64_t before; };
struct SetRate { std::uint64_t rate; };
struct ExpectSent { std::vector<IrEdgeBatch> batches; };
struct ExpectNextPlay { std::optional<std::uint64_t> t; };
struct ExpectScheduled { std::size_t n; };
struct ExpectHolding { bool holding; };
struct ExpectLate { bool edge; bool burst; };
struct ExpectRate { std::uint64_t rate; };
using Step = std::variant<Link, Led, Arrive, LevelAt, Enable, Mark, Check, Advance, SetRate, ExpectSent, ExpectNextPlay,
                          ExpectScheduled, ExpectHolding, ExpectLate, ExpectRate>;

struct Case {
  std::string name;
  std::vector<Step> steps;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

void run(Rig& rig, const Step& step, std::size_t index) {
  SCOPED_TRACE("step " + std::to_string(index));
  IrReplay& r = *rig.replay;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Link>) rig.set_linked(s.on);
        if constexpr (std::is_same_v<S, Led>) r.led_edge(s.t, s.level);
        if constexpr (std::is_same_v<S, Arrive>) rig.arrive(s.e, s.level, s.generation);
        if constexpr (std::is_same_v<S, LevelAt>) {
          EXPECT_EQ(r.level_at(s.t), s.expect) << "at tick " << s.t;
        }
        if constexpr (std::is_same_v<S, Enable>) r.enable(s.t, s.on);
        if constexpr (std::is_same_v<S, Mark>) r.rollback_mark(s.t);
        if constexpr (std::is_same_v<S, Check>) {
          EXPECT_EQ(r.rollback_check(s.t), s.expect) << "at tick " << s.t;
        }
        if constexpr (std::is_same_v<S, Advance>) r.advance(s.restored, s.before);
        if constexpr (std::is_same_v<S, SetRate>) r.set_rate(s.rate);
        if constexpr (std::is_same_v<S, ExpectSent>) {
          EXPECT_EQ(rig.sent(), s.batches);
        }
        if constexpr (std::is_same_v<S, ExpectNextPlay>) {
          EXPECT_EQ(r.next_play_time(), s.t);
        }
        if constexpr (std::is_same_v<S, ExpectScheduled>) {
          EXPECT_EQ(r.scheduled(), s.n);
        }
        if constexpr (std::is_same_v<S, ExpectHolding>) {
          EXPECT_EQ(r.holding(), s.holding);
        }
        if constexpr (std::is_same_v<S, ExpectLate>) {
          EXPECT_EQ(r.late_edge(), s.edge);
          EXPECT_EQ(r.late_burst(), s.burst);
        }
        if constexpr (std::is_same_v<S, ExpectRate>) {
          EXPECT_EQ(r.rate(), s.rate);
        }
      },
      step);
}

// Tick t on this machine's edge timeline, in nanoseconds (out_base 0).
constexpr std::uint64_t ns(std::uint64_t ticks) { return ticks * 1'000'000'000 / kSecond; }

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"not linked: the LED sends nothing and nothing is received",
       {Led{1000, 1}, Led{1010, 0}, Check{1010 + 10 * kMs, IrRollbackAction::None}, ExpectSent{{}},
        LevelAt{1 * kSecond, 0}}},
      {"linked: each edge goes out at once, the burst again after more than 3 ms dark",
       {Link{}, Led{1000, 1}, Led{1010, 0}, ExpectSent{{{{ns(1000), 1}}, {{ns(1010), 0}}}},
        Check{1010 + 3 * kMs, IrRollbackAction::None}, ExpectSent{{}},
        Check{1010 + 3 * kMs + 1, IrRollbackAction::None},
        ExpectSent{{{{ns(1000), 1}, {ns(1010), 0}}}}}},
      {"two LED edges in one tick are 1 ns apart",
       {Link{}, Led{1000, 1}, Led{1000, 0}, ExpectSent{{{{62'500, 1}}, {{62'501, 0}}}}}},
      {"a new LED burst completes the previous one",
       {Link{}, Led{1000, 1}, Led{2000, 0}, ExpectSent{{{{ns(1000), 1}}, {{ns(2000), 0}}}}, Led{2000 + 4 * kMs, 1},
        ExpectSent{{{{ns(1000), 1}, {ns(2000), 0}}, {{ns(2000 + 4 * kMs), 1}}}}}},
      {"an incoming burst plays 10 ms after its first edge arrived; 1 ms later plays 16,000 ticks later",
       {Link{}, Arrive{5'000'000, 1}, Arrive{6'000'000, 0}, LevelAt{kSecond, 0},
        LevelAt{kSecond + 160'000 - 1, 0}, LevelAt{kSecond + 160'000, 1}, LevelAt{kSecond + 176'000 - 1, 1},
        LevelAt{kSecond + 176'000, 0}}},
      {"edges of another link generation are dropped",
       {Link{}, Arrive{5'000'000, 1, 0}, LevelAt{kSecond, 0}, ExpectScheduled{0}}},
      {"a gap of exactly 3 ms continues a burst, 3 ms + 1 ns starts a new one",
       {Link{}, Arrive{1'000'000, 1}, LevelAt{0, 0}, ExpectNextPlay{160'000}, LevelAt{160'000, 1},
        Arrive{4'000'000, 0}, LevelAt{170'000, 1}, ExpectNextPlay{160'000 + 3 * kMs},
        LevelAt{160'000 + 3 * kMs, 0}, Arrive{7'000'001, 1}, LevelAt{200 * kMs, 0},
        ExpectNextPlay{200 * kMs + 160'000}}},
      {"late edges set late_edge, the next late_burst; the repeated burst plays again from scratch",
       {Link{}, Arrive{1'000'000, 1}, LevelAt{0, 0}, ExpectLate{false, false},
        // 1 ms later in edge time, but it arrives 62.5 ms of machine time later.
        Arrive{2'000'000, 0}, LevelAt{kSecond / 16, 0}, ExpectLate{true, false}, Arrive{2'500'000, 1},
        LevelAt{kSecond / 16, 1}, ExpectLate{true, true},
        // The sender's completed burst.
        Arrive{1'000'000, 1}, Arrive{2'000'000, 0}, Arrive{2'500'000, 1}, LevelAt{kSecond / 8, 0},
        ExpectScheduled{3}, ExpectNextPlay{kSecond / 8 + 160'000}, LevelAt{kSecond / 8 + 160'000, 1},
        LevelAt{kSecond / 8 + 176'000, 0}, LevelAt{kSecond / 8 + 184'000, 1}}},
      {"the repeated copy of a burst that was on time is ignored",
       {Link{}, Arrive{1'000'000, 1}, Arrive{2'000'000, 0}, LevelAt{0, 0}, ExpectNextPlay{160'000},
        Arrive{1'000'000, 1}, Arrive{2'000'000, 0}, LevelAt{1, 0}, ExpectScheduled{2}, ExpectNextPlay{160'000},
        LevelAt{160'000, 1}, LevelAt{176'000, 0}, Arrive{2'000'000, 1}, LevelAt{200'000, 0}, ExpectScheduled{0}}},
      {"receiver off with edges scheduled, mark 1 s old: held, level 0; on at T plays from T + 160,000",
       {Link{}, LevelAt{0, 0}, Mark{0}, Arrive{1'000'000, 1}, Arrive{2'000'000, 0}, LevelAt{kSecond, 0},
        LevelAt{kSecond + 160'000, 1}, Enable{kSecond + 165'000, false}, ExpectHolding{true}, ExpectScheduled{0},
        LevelAt{kSecond + 170'000, 0}, Enable{kSecond + kSecond / 2, true}, ExpectHolding{false},
        ExpectNextPlay{kSecond + kSecond / 2 + 160'000}, LevelAt{kSecond + kSecond / 2 + 160'000, 1},
        LevelAt{kSecond + kSecond / 2 + 176'000, 0}}},
      {"receiver off with a mark 3 s old holds nothing",
       {Link{}, LevelAt{0, 0}, Mark{0}, Arrive{1'000'000, 1}, LevelAt{3 * kSecond, 0}, Enable{3 * kSecond + 1, false},
        ExpectHolding{false}, ExpectScheduled{1}, LevelAt{3 * kSecond + 160'000, 1}}},
      {"receiver switched on while linked: the next check answers take-snapshot once",
       {Link{}, Enable{100, false}, Enable{200, true}, Check{300, IrRollbackAction::TakeSnapshot},
        Check{400, IrRollbackAction::None}}},
      {"receiver switched on while not linked asks for no snapshot",
       {Enable{100, false}, Enable{200, true}, Check{300, IrRollbackAction::None}}},
      {"holding started, mark 1 s old, no LED since: restore; the burst plays from r + 160,000",
       {Link{}, LevelAt{0, 0}, Enable{kSecond - 10, false}, Enable{kSecond, true}, Check{kSecond, IrRollbackAction::TakeSnapshot},
        Mark{kSecond}, Enable{kSecond + 5 * kMs, false}, Arrive{9'000'000, 1}, Arrive{9'500'000, 0},
        LevelAt{2 * kSecond, 0}, ExpectHolding{true}, Check{2 * kSecond + 100, IrRollbackAction::Restore},
        Advance{kSecond, 2 * kSecond + 100}, ExpectHolding{false}, ExpectNextPlay{kSecond + 160'000},
        LevelAt{kSecond + 160'000, 1}, LevelAt{kSecond + 168'000, 0}}},
      {"while holding, a burst after the mark's LED activity is re-anchored instead of rolled back",
       {Link{}, LevelAt{0, 0}, Mark{kSecond}, Enable{kSecond + 5 * kMs, false}, Led{kSecond + 6 * kMs, 1},
        Led{kSecond + 7 * kMs, 0}, ExpectSent{{{{ns(kSecond + 6 * kMs), 1}}, {{ns(kSecond + 7 * kMs), 0}}}},
        Arrive{9'000'000, 1}, LevelAt{kSecond + 8 * kMs, 0}, ExpectHolding{true},
        // The outgoing burst has not ended yet: nothing happens.
        Check{kSecond + 9 * kMs, IrRollbackAction::None}, ExpectHolding{true},
        Check{kSecond + 11 * kMs, IrRollbackAction::None}, ExpectHolding{false},
        ExpectNextPlay{kSecond + 11 * kMs + 160'000},
        ExpectSent{{{{ns(kSecond + 6 * kMs), 1}, {ns(kSecond + 7 * kMs), 0}}}}}},
      {"while holding, a later burst is dropped whole",
       {Link{}, LevelAt{0, 0}, Mark{0}, Enable{10, false}, Arrive{1'000'000, 1}, Arrive{10'000'000, 0}, Arrive{11'000'000, 1},
        LevelAt{kSecond / 2, 0}, ExpectHolding{true}, Enable{kSecond / 2 + 1, true},
        ExpectScheduled{1}, LevelAt{kSecond / 2 + 1 + 160'000, 1}, LevelAt{kSecond, 1}}},
      {"a rollback with the LED lit sends it dark at the old time and keeps times increasing",
       {Link{}, LevelAt{0, 0}, Mark{kSecond}, Led{kSecond + 1 * kMs, 1}, ExpectSent{{{{ns(kSecond + kMs), 1}}}},
        Advance{kSecond, kSecond + 2 * kMs}, ExpectSent{{{{ns(kSecond + 2 * kMs), 0}}}},
        Led{kSecond + 10 * kMs, 1}, ExpectSent{{{{ns(kSecond + 10 * kMs) + ns(2 * kMs), 1}}}}}},
      {"a change of link generation empties the schedule",
       {Link{}, Arrive{1'000'000, 1}, Arrive{5'000'000, 0}, LevelAt{0, 0}, LevelAt{160'000, 1}, Link{false},
        LevelAt{170'000, 0}, ExpectScheduled{0}, LevelAt{160'000 + 4 * kMs + 1, 0}}},
      {"a rate of 0 keeps the old rate",
       {SetRate{0}, ExpectRate{16'000'000}, SetRate{8'000'000}, ExpectRate{8'000'000}}},
  };
  return all;
}

class ReplayTable : public ::testing::TestWithParam<Case> {};

TEST_P(ReplayTable, Script) {
  Rig rig;
  const auto& steps = GetParam().steps;
  for (std::size_t i = 0; i < steps.size(); ++i) run(rig, steps[i], i);
}

INSTANTIATE_TEST_SUITE_P(IrReplay, ReplayTable, ::testing::ValuesIn(cases()), [](const auto& info) {
  std::string name;
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return std::to_string(info.index) + "_" + name.substr(0, 60);
});

// ---- the pins adapter ---------------------------------------------------------------------

class FixedPins final : public PinsProvider {
 public:
  PinInputs inputs{};
  std::vector<std::pair<PinLevels, std::uint64_t>> reports;
  const PinInputs& read_pins(std::uint64_t) override { return inputs; }
  void output_changed(PinLevels levels, std::uint64_t t) override { reports.emplace_back(levels, t); }
  void write_snapshot(SnapshotWriter& w) const override { w.u8(0xAB); }
  void read_snapshot(SnapshotReader& r) override { staged = r.u8(); }
  void apply_snapshot() override { applied = staged; }
  std::uint8_t staged = 0, applied = 0;
};

constexpr PinLevels kLed = 1;
constexpr PinLevels kEnable = PinLevels{1} << 22;

TEST(IrPins, ReceiverBitReadsLightOnlyWhileEnabled) {
  Rig rig;
  auto inner = std::make_unique<FixedPins>();
  inner->inputs[8] = 0xF0;
  FixedPins& buttons = *inner;
  IrPins pins(std::move(inner), *rig.replay);
  rig.set_linked(true);
  rig.arrive(1'000'000, 1);
  rig.arrive(2'000'000, 0);

  // No light yet: bit 1 high and driven, the other bits as the buttons give them.
  EXPECT_EQ(pins.read_pins(0)[8], 0xF2);
  EXPECT_EQ(pins.read_pins(0)[9] & 0x02, 0x02);
  // Light: the receiver pulls the bit low.
  EXPECT_EQ(pins.read_pins(160'000)[8], 0xF0);
  // The receiver switched off (port 1 bit 6 low): the bit reads 1 whatever arrives.
  pins.output_changed(0, 160'001);
  EXPECT_EQ(pins.read_pins(160'002)[8], 0xF2);
  pins.output_changed(kEnable, 160'003);
  EXPECT_EQ(pins.read_pins(160'004)[8], 0xF0);
  EXPECT_EQ(buttons.reports.size(), 2u);
}

TEST(IrPins, LooksAtTheLinkOncePer256Ticks) {
  Rig rig;
  IrPins pins(std::make_unique<FixedPins>(), *rig.replay);
  rig.set_linked(true);
  rig.arrive(1'000'000, 1);
  EXPECT_EQ(pins.read_pins(0)[8] & 0x02, 0x02);        // the edge is due at 160,000
  EXPECT_EQ(pins.read_pins(159'900)[8] & 0x02, 0x02);  // evaluated: next look at 160,156
  EXPECT_EQ(pins.read_pins(160'100)[8] & 0x02, 0x02);  // cached, though the edge is due
  EXPECT_EQ(pins.read_pins(160'156)[8] & 0x02, 0x00);
}

TEST(IrPins, LedAndEnableChangesReachThePort) {
  Rig rig;
  IrPins pins(std::make_unique<FixedPins>(), *rig.replay);
  rig.set_linked(true);
  pins.output_changed(kEnable | kLed, 1000);
  pins.output_changed(kEnable | kLed | 0xFF00, 1001);  // other bits change: no edge
  pins.output_changed(kEnable, 1010);
  EXPECT_EQ(rig.sent(), (std::vector<IrEdgeBatch>{{{ns(1000), 1}}, {{ns(1010), 0}}}));
  pins.output_changed(0, 1020);
  pins.output_changed(kEnable, 1030);
  EXPECT_EQ(rig.replay->rollback_check(1040), IrRollbackAction::TakeSnapshot);
}

TEST(IrPins, SnapshotPartIsLedEnabledLevelNextEvalThenTheInnerPart) {
  Rig rig;
  auto inner = std::make_unique<FixedPins>();
  FixedPins& buttons = *inner;
  IrPins pins(std::move(inner), *rig.replay);
  pins.output_changed(kLed, 5);              // led 1, enabled 0
  (void)pins.read_pins(0x0102030405060708);  // next_eval = t + 256
  std::vector<std::uint8_t> bytes;
  SnapshotWriter w(bytes);
  pins.write_snapshot(w);
  const std::vector<std::uint8_t> expect = {1, 0, 0, 0x08, 0x08, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xAB};
  EXPECT_EQ(bytes, expect);

  // Read back into a fresh adapter: nothing changes until the snapshot is applied.
  Rig other;
  auto inner2 = std::make_unique<FixedPins>();
  FixedPins& buttons2 = *inner2;
  IrPins restored(std::move(inner2), *other.replay);
  SnapshotReader r(bytes);
  restored.read_snapshot(r);
  EXPECT_EQ(buttons2.applied, 0);
  restored.apply_snapshot();
  EXPECT_EQ(buttons2.applied, 0xAB);
  std::vector<std::uint8_t> again;
  SnapshotWriter w2(again);
  restored.write_snapshot(w2);
  EXPECT_EQ(again, expect);
  (void)buttons;
}

}  // namespace
}  // namespace core
