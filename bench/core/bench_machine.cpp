// The whole machine, unpaced, on three small workloads from firmware/test, reported as a
// multiple of real time (8,000,000 CPU cycles per second): a busy loop of ordinary
// instructions, a WAI idle woken by base-timer interrupts at 32 Hz, and a game-like load of
// full-screen LCD DMA 32 times a second with timer-paced sound. Also the snapshot write and
// restore of the power-on state.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

#include "core/button_pins.hpp"
#include "core/machine.hpp"
#ifdef POCKLET_HAVE_BUILT_IN_IMAGES
#include "firmware_images/built_in.hpp"
#endif

namespace {

// The assembled test firmware lies in <build>/firmware/test; this program in <build>/bench/core.
std::optional<std::vector<std::uint8_t>> firmware(const char* name) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  std::ifstream in(exe.parent_path() / "../../firmware/test" / name, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An audio sink that asks for a sample at 44.1 kHz and keeps none, so mixing runs as it
// does with a real output.
class CountingSink final : public core::AudioSink {
 public:
  void set_clock(std::uint64_t hz) override { ticks_per_sample_ = static_cast<double>(hz) / 44'100.0; }
  bool sample_due(std::uint64_t now) override { return static_cast<double>(now) >= last_ + ticks_per_sample_; }
  std::uint64_t next_sample_time() const override {
    return static_cast<std::uint64_t>(std::ceil(last_ + ticks_per_sample_));
  }
  void push_sample(float s) override {
    last_ += ticks_per_sample_;
    sum_ += s;
  }
  void reset_time_base(std::uint64_t now) override { last_ = static_cast<double>(now); }
  float sum_ = 0;

 private:
  double last_ = 0, ticks_per_sample_ = 0;
};

std::unique_ptr<core::Machine> build(const std::vector<std::uint8_t>& otp, const std::vector<std::uint8_t>& flash) {
  auto pins = std::make_unique<core::ButtonPins>(std::make_shared<core::Buttons>(0),
                                                 std::make_shared<std::atomic<std::uint64_t>>(0));
  auto m = core::Machine::create(otp, flash, [](const core::LcdFrame& f, std::size_t) { benchmark::DoNotOptimize(f[0]); },
                                 std::move(pins), std::make_unique<CountingSink>());
  return m ? std::move(*m) : nullptr;
}

// Runs `seconds` of machine time per iteration; the counter "x_realtime" is machine time
// over wall time.
void run_workload(benchmark::State& state, const char* otp_name) {
  const auto otp = firmware(otp_name);
  const auto flash = firmware("picture.flash");
  if (!otp || !flash) {
    state.SkipWithError("test firmware not assembled (build target test_firmware with cc65)");
    return;
  }
  auto machine = build(*otp, *flash);
  machine->run_until(core::kCpuCyclesPerSecond / 10);  // past the start-up code
  constexpr std::uint64_t kSlice = core::kCpuCyclesPerSecond / 4;
  std::uint64_t cycles = 0;
  for (auto _ : state) {
    const std::uint64_t start = machine->cycles();
    machine->run_until(start + kSlice);
    cycles += machine->cycles() - start;
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(cycles) / core::kCpuCyclesPerSecond,
                                                    benchmark::Counter::kIsRate);
  state.counters["cycles_per_s"] = benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
}

void BM_MachineBusyLoop(benchmark::State& state) { run_workload(state, "busy.otp"); }

// The built-in firmware at its idle screen (booted for two seconds of machine time first).
void BM_MachineBuiltInIdle(benchmark::State& state) {
#ifdef POCKLET_HAVE_BUILT_IN_IMAGES
  const auto o = firmware_images::built_in_otp();
  const auto flash = firmware_images::built_in_image("Brae", "1.09.03");
  auto machine = build(std::vector<std::uint8_t>(o.begin(), o.end()), *flash);
  machine->run_until(2 * core::kCpuCyclesPerSecond);
  constexpr std::uint64_t kSlice = core::kCpuCyclesPerSecond;
  std::uint64_t cycles = 0;
  for (auto _ : state) {
    const std::uint64_t start = machine->cycles();
    machine->run_until(start + kSlice);
    cycles += machine->cycles() - start;
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(cycles) / core::kCpuCyclesPerSecond,
                                                    benchmark::Counter::kIsRate);
#else
  state.SkipWithError("built-in images not assembled (cc65)");
#endif
}
BENCHMARK(BM_MachineBuiltInIdle)->Unit(benchmark::kMillisecond)->MinTime(2.0);
void BM_MachineWaiIdleBaseTimer(benchmark::State& state) { run_workload(state, "bt_irq.otp"); }
void BM_MachineLcdDmaSoundTimers(benchmark::State& state) { run_workload(state, "lcd_loop.otp"); }

BENCHMARK(BM_MachineBusyLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MachineWaiIdleBaseTimer)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MachineLcdDmaSoundTimers)->Unit(benchmark::kMillisecond)->MinTime(2.0);

std::unique_ptr<core::Machine> power_on_machine() {
  std::vector<std::uint8_t> otp(core::kOtpSize, 0xEA);
  otp[0x3FFC] = 0x00;
  otp[0x3FFD] = 0x40;
  const std::vector<std::uint8_t> flash(core::kFlashSize, 0xFF);
  return build(otp, flash);
}

void BM_SnapshotWritePowerOn(benchmark::State& state) {
  auto machine = power_on_machine();
  for (auto _ : state) {
    auto bytes = machine->save_snapshot();
    benchmark::DoNotOptimize(bytes.data());
  }
}

void BM_SnapshotRestorePowerOn(benchmark::State& state) {
  auto machine = power_on_machine();
  const auto bytes = machine->save_snapshot();
  for (auto _ : state) {
    auto ok = machine->read_snapshot(bytes);
    benchmark::DoNotOptimize(ok);
  }
}

BENCHMARK(BM_SnapshotWritePowerOn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotRestorePowerOn)->Unit(benchmark::kMicrosecond);

}  // namespace
