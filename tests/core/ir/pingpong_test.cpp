// Two whole emulation threads running the infrared ping-pong program (firmware/test) talk
// through their link threads and a loopback relay. With a 40 ms delay each way the answer
// reaches the pinging side after its receive window has closed, so it only succeeds by rolling
// back to the snapshot taken when the window opened. The pinging side needs three answered
// pings, so one scheduling hiccup of the host that lets an answer in on time does not decide it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/emu_thread.hpp"
#include "core/host/ir_link_thread.hpp"
#include "core/machine.hpp"
#include "fake-relay/fake_relay.hpp"
#include "link_rig.hpp"
#include "test-paths/test_paths.hpp"

namespace {

using namespace core;
using namespace std::chrono_literals;
using ir_test::wait_until;

std::optional<std::vector<std::uint8_t>> read_image(const std::string& name) {
  std::ifstream in(std::filesystem::path(test_paths::value("POCKLET_TEST_FIRMWARE_DIR")) / name, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// One emulator window's share of a running emulation: what the window holds and watches.
struct Window {
  std::string name;
  std::shared_ptr<SharedFrame> frame = std::make_shared<SharedFrame>();
  std::shared_ptr<Buttons> buttons = std::make_shared<Buttons>(0);
  common::Receiver<EmuEvent> events;
  std::shared_ptr<std::shared_ptr<const IrRollbackCounts>> counts =
      std::make_shared<std::shared_ptr<const IrRollbackCounts>>();
  std::shared_ptr<ir_test::Lines> lines = std::make_shared<ir_test::Lines>();
  std::optional<IrLinkHandles> link;
  EmuThread thread;

  Window(std::string save_name, const std::vector<std::uint8_t>& otp, const std::string& relay, bool pinging)
      : name(std::move(save_name)) {
    if (pinging) buttons->store(1u << 12);  // the action button, held from power-on
    auto [command_tx, command_rx] = common::channel<EmuCommand>();
    auto [event_tx, event_rx] = common::channel<EmuEvent>();
    events = std::move(event_rx);
    EmuThreadArgs args;
    args.slot = core::SaveSlot(std::filesystem::temp_directory_path());
    args.save_name = name;
    args.otp = otp;
    args.flash.assign(2 * 1024 * 1024, 0xFF);
    args.relay = relay;
    EmuThreadShared shared{std::move(command_rx), std::move(event_tx), UsbHostLink{}, nullptr, frame, buttons};
    EmuServices services;
    services.write_save_slot = [](const core::SaveSlot&, SharedFrame&,
                                  const Machine&) -> std::expected<void, std::string> { return {}; };
    services.infrared = [counts = counts, lines = lines](const std::string& n, const std::optional<std::string>& r) {
      auto link = host::start_ir_link(n, r, [lines](const std::string& line) { lines->add(line); });
      *counts = link->counts();
      return std::unique_ptr<InfraredPort>(std::move(link));
    };
    thread = EmuThread::start(std::move(args), std::move(shared), std::move(services), command_tx);
  }

  bool wait_link_ready() {
    return wait_until([&] {
      while (auto e = events.try_recv()) {
        if (auto* ready = std::get_if<emu_event::IrLinkReady>(&*e)) link = ready->link;
      }
      return link.has_value();
    });
  }
  std::array<std::uint8_t, 6> friend_code() const {
    return unpack_friend_code(link->status->friend_code.load());
  }
  bool screen_is(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const LcdFrame f = frame->copy();
    for (std::size_t i = 0; i < f.size(); i += 3) {
      if (f[i] != r || f[i + 1] != g || f[i + 2] != b) return false;
    }
    return true;
  }
  std::uint64_t rollbacks() const { return *counts ? (*counts)->restored.load() : 0; }
};

struct PingPongRun {
  std::chrono::milliseconds delay;
};

class PingPong : public ::testing::TestWithParam<PingPongRun> {};

TEST_P(PingPong, BothScreensShowSuccess) {
  const auto otp = read_image("ir_pingpong.otp");
  ASSERT_TRUE(otp) << "test firmware ir_pingpong.otp was not assembled (cc65 missing)";
  fake_relay::Options options;
  options.forward_delay = GetParam().delay;
  fake_relay::FakeRelay relay(options);

  Window desk("desk", *otp, relay.address(), true);
  Window sofa("sofa", *otp, relay.address(), false);
  ASSERT_TRUE(desk.wait_link_ready());
  ASSERT_TRUE(sofa.wait_link_ready());
  ASSERT_TRUE(wait_until([&] { return desk.link->status->has_code && sofa.link->status->has_code; }));
  // Both boot to the grey waiting screen.
  EXPECT_TRUE(wait_until([&] { return desk.screen_is(119, 119, 119) && sofa.screen_is(119, 119, 119); }));

  (void)desk.link->commands.send(ir_command::Join{sofa.friend_code()});
  ASSERT_TRUE(wait_until([&] { return desk.link->status->linked && sofa.link->status->linked; }));

  const bool done = wait_until([&] { return desk.screen_is(0, 255, 0) && sofa.screen_is(0, 255, 0); }, 30s);
  for (const auto& line : desk.lines->all()) std::cout << "desk: " << line << "\n";
  for (const auto& line : sofa.lines->all()) std::cout << "sofa: " << line << "\n";
  EXPECT_TRUE(done) << "desk green " << desk.screen_is(0, 255, 0) << ", sofa green " << sofa.screen_is(0, 255, 0);
  std::cout << "rollbacks: desk " << desk.rollbacks() << ", sofa " << sofa.rollbacks() << "\n";
  if (GetParam().delay >= 40ms) {
    EXPECT_GE(desk.rollbacks(), 1u) << "the answer should have come after the window closed";
  }
}

INSTANTIATE_TEST_SUITE_P(IrLink, PingPong, ::testing::Values(PingPongRun{0ms}, PingPongRun{40ms}),
                         [](const auto& info) { return "Delay" + std::to_string(info.param.delay.count()) + "ms"; });

}  // namespace
