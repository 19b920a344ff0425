// While the window is hidden and the machine's sound rests at 0, the emulation thread stops
// the audio device, the machine makes no samples for it, and the thread sleeps through
// several of the machine's events instead of waking every frame; sound, or the window shown
// again, starts the device (a sound the firmware started during such a sleep is found at its
// start and made whole). The machine computes the same either way: run to the same machine
// time, both leave the same snapshot.
//
// The machine runs firmware/test/beeps.s: a 50 ms tone four times a second, silence between.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/machine.hpp"
#include "emu_fixture.hpp"
#include "test-paths/test_paths.hpp"

namespace core::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSampleRate = 44'100;

std::vector<std::uint8_t> beeps_otp() {
  std::ifstream in(test_paths::value("POCKLET_TEST_FIRMWARE_DIR") + "/beeps.otp", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Sample {
  std::uint64_t t;
  float value;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Asks for samples at 44,100 Hz as the real output does and keeps each with its machine time,
// and counts the ones taken while `stopped` says the device is stopped.
class RecordingSink final : public AudioSink {
 public:
  explicit RecordingSink(std::vector<Sample>& samples, const bool* stopped = nullptr, std::size_t* while_stopped = nullptr)
      : samples_(samples), stopped_(stopped), while_stopped_(while_stopped) {}
  void set_clock(std::uint64_t clock_hz) override { ticks_per_sample_ = static_cast<double>(clock_hz) / kSampleRate; }
  bool sample_due(std::uint64_t now) override {
    now_ = now;
    return static_cast<double>(now) >= last_ + ticks_per_sample_;
  }
  std::uint64_t next_sample_time() const override {
    return static_cast<std::uint64_t>(std::ceil(last_ + ticks_per_sample_));
  }
  void push_sample(float sample) override {
    samples_.push_back({now_, sample});
    last_ += ticks_per_sample_;
    if (stopped_ && *stopped_) ++*while_stopped_;
  }
  void reset_time_base(std::uint64_t now) override { last_ = static_cast<double>(now); }

 private:
  std::vector<Sample>& samples_;
  const bool* stopped_;
  std::size_t* while_stopped_;
  double ticks_per_sample_ = 0;
  double last_ = 0;
  std::uint64_t now_ = 0;
};

// The device's side: whether it is paused, each change, and a wait for the next one.
struct FakeDevice {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> calls;
  bool paused = false;

  std::function<std::expected<void, std::string>(bool)> control() {
    return [this](bool pause) -> std::expected<void, std::string> {
      {
        std::lock_guard lock(mutex);
        calls.push_back(pause);
        paused = pause;
      }
      changed.notify_all();
      return {};
    };
  }
  bool wait_until(bool want) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return paused == want; });
  }
};

struct BeepsRun {
  std::vector<Sample> samples;
  std::size_t samples_while_stopped = 0;
  std::vector<bool> calls;
  std::vector<std::uint64_t> pauses_while_paused;
  std::size_t sleeps = 0;
  std::vector<std::uint8_t> final_snapshot;
};

// Two seconds of the beeps against a scripted clock, the window hidden or shown throughout.
// The last pause ends exactly at the two seconds, so both runs end at the same machine time.
BeepsRun run_beeps(const std::filesystem::path& save, bool hidden) {
  BeepsRun run;
  FakeDevice device;
  std::uint64_t now = 1'000'000'000;
  const std::uint64_t end = now + 2'000'000'000;
  auto [cmd_tx, cmd_rx] = common::channel<EmuCommand>();
  EmuServices services;
  services.write_save_slot = [&](const SaveSlot&, SharedFrame&, const Machine& m) -> std::expected<void, std::string> {
    run.final_snapshot = m.save_snapshot();
    return {};
  };
  services.open_audio = [&]() -> std::expected<OpenedAudio, std::string> {
    return OpenedAudio{std::make_unique<RecordingSink>(run.samples, &device.paused, &run.samples_while_stopped),
                       KeepAlive{}, device.control()};
  };
  services.clock = {[&] { return now; },
                    [&](std::uint64_t ns) {
                      ++run.sleeps;
                      if (device.paused) run.pauses_while_paused.push_back(ns);
                      now = std::min(end, now + std::max<std::uint64_t>(ns, 100'000));
                      if (now == end) (void)cmd_tx.send(EmuCommand::Shutdown);
                    }};
  auto [ev_tx, ev_rx] = common::channel<EmuEvent>();
  EmuThreadShared shared{std::move(cmd_rx), std::move(ev_tx), {}, nullptr, std::make_shared<SharedFrame>(),
                         std::make_shared<Buttons>(0), std::make_shared<WindowHidden>(hidden)};
  EmuThreadArgs args = small_machine(save);
  args.otp = beeps_otp();
  std::thread t(machine_thread, std::move(args), std::move(shared), std::move(services));
  t.join();
  run.calls = device.calls;
  return run;
}

TEST(EmuThreadAudioPause, AHiddenWindowStopsTheDeviceBetweenBeepsAndTheMachineComputesTheSame) {
  TempFolder temp;
  ASSERT_EQ(beeps_otp().size(), kOtpSize) << "firmware/test/beeps.otp is missing";
  const BeepsRun shown = run_beeps(temp.path(), false);
  const BeepsRun hidden = run_beeps(temp.path(), true);

  EXPECT_TRUE(shown.calls.empty()) << "a shown window keeps its device";
  // Eight bursts in two seconds: stopped in each silence, started for each tone.
  ASSERT_GE(hidden.calls.size(), 12u);
  for (std::size_t i = 0; i < hidden.calls.size(); ++i) EXPECT_EQ(hidden.calls[i], i % 2 == 0) << i;
  // While stopped the thread sleeps through several ticks of the machine's 32 Hz timer (31.25
  // ms each), never less than a frame (the first pause, before the CPU reaches its WAI, is
  // one); so it wakes far less often in all.
  std::vector<std::uint64_t> pauses = hidden.pauses_while_paused;
  ASSERT_GE(pauses.size(), 8u);
  std::sort(pauses.begin(), pauses.end());
  EXPECT_GE(pauses.front(), kFramePauseNs);
  EXPECT_GE(pauses[pauses.size() / 2], kUnseenPauseNs);
  EXPECT_LT(hidden.sleeps, shown.sleeps / 2);

  // Nothing is made for a stopped device; the shown window's device took two seconds' worth.
  EXPECT_EQ(hidden.samples_while_stopped, 0u);
  EXPECT_GT(shown.samples.size(), kSampleRate * 19 / 10);
  EXPECT_LT(hidden.samples.size(), shown.samples.size() / 2);
  // The same machine at the same machine time.
  ASSERT_FALSE(shown.final_snapshot.empty());
  EXPECT_TRUE(shown.final_snapshot == hidden.final_snapshot);
  // Each tone was heard: the hidden window's device played about as much of them.
  const auto tone = [](const std::vector<Sample>& samples) {
    return std::count_if(samples.begin(), samples.end(), [](const Sample& s) { return s.value > 0.01f; });
  };
  EXPECT_GT(tone(hidden.samples), 1000) << "the beeps were heard";
  EXPECT_NEAR(static_cast<double>(tone(hidden.samples)), static_cast<double>(tone(shown.samples)),
              static_cast<double>(tone(shown.samples)) / 20);
}

// Against the real clock: a silent machine (it waits for nothing) in a hidden window stops the
// device, and showing the window starts it again at once, not at the next autosave.
TEST(EmuThreadAudioPause, ShowingTheWindowStartsTheDeviceAtOnce) {
  TempFolder temp;
  FakeDevice device;
  std::vector<Sample> samples;
  auto hidden = std::make_shared<WindowHidden>(true);
  EmuServices services;
  services.open_audio = [&]() -> std::expected<OpenedAudio, std::string> {
    return OpenedAudio{std::make_unique<RecordingSink>(samples), KeepAlive{}, device.control()};
  };
  auto [cmd_tx, cmd_rx] = common::channel<EmuCommand>();
  auto [ev_tx, ev_rx] = common::channel<EmuEvent>();
  services.write_save_slot = [](const SaveSlot&, SharedFrame&, const Machine&)
      -> std::expected<void, std::string> { return {}; };
  EmuThreadShared shared{std::move(cmd_rx), std::move(ev_tx), {}, nullptr, std::make_shared<SharedFrame>(),
                         std::make_shared<Buttons>(0), hidden};
  EmuThreadArgs args = small_machine(temp.path());
  args.otp = waiting_otp();
  EmuThread thread = EmuThread::start(std::move(args), std::move(shared), std::move(services), cmd_tx);

  ASSERT_TRUE(device.wait_until(true)) << "hidden and silent: stopped";
  hidden->store(false);
  EXPECT_TRUE(device.wait_until(false)) << "shown: started";
  hidden->store(true);
  EXPECT_TRUE(device.wait_until(true)) << "hidden again: stopped";
  thread.stop();
  EXPECT_EQ(device.calls, (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace core::test
