// Runs one workload of the emulated machine for a given number of CPU cycles, for measuring
// host instructions per emulated cycle under callgrind (bench/core/machine_cost.sh). Only
// `measured_run` is meant to be counted (--collect-atstart=no --toggle-collect=measured_run):
// building the machine and loading images stay out of the figure.
//
//   core_machine_cost busy|bt_irq|lcd|idle|cpu CYCLES
//
// busy, bt_irq and lcd are firmware/test programs (the LCD one with a 44.1 kHz audio sink);
// idle is the built-in firmware at its idle screen; cpu is the cc65 workload on the bare core
// over a flat 64 KiB bus, run by the core's own loop. Prints the cycles run.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/button_pins.hpp"
#include "core/cpu/wdc65c02.hpp"
#include "core/machine.hpp"
#ifdef POCKLET_HAVE_BUILT_IN_IMAGES
#include "firmware_images/built_in.hpp"
#include "test-paths/test_paths.hpp"
#endif

namespace {

std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::vector<std::uint8_t>> test_firmware(const char* name) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return read_file(exe.parent_path() / "../../firmware/test" / name);
}

// Asks for a sample at 44.1 kHz, as the desktop's audio output does.
class RateSink final : public core::AudioSink {
 public:
  void set_clock(std::uint64_t hz) override { ticks_per_sample_ = hz / 44'100; }
  bool sample_due(std::uint64_t now) override { return now >= next_; }
  std::uint64_t next_sample_time() const override { return next_; }
  void push_sample(float s) override {
    next_ += ticks_per_sample_;
    sum_ += s;
  }
  void reset_time_base(std::uint64_t now) override { next_ = now; }
  float sum_ = 0;

 private:
  std::uint64_t next_ = 0, ticks_per_sample_ = 362;
};

struct FlatMemory {
  std::array<std::uint8_t, 65536> memory{};
  std::uint8_t read(std::uint16_t address) { return memory[address]; }
  void write(std::uint16_t address, std::uint8_t value) { memory[address] = value; }
};

[[gnu::noinline]] void measured_run(core::Machine& machine, std::uint64_t cycles) {
  machine.run_until(machine.cycles() + cycles);
}

[[gnu::noinline]] std::uint64_t measured_cpu_run(core::cpu::Wdc65c02& cpu, FlatMemory& bus, std::uint64_t cycles) {
  core::cpu::run_until(cpu, bus, cycles);
  return cpu.cycles;
}

int run_cpu(std::uint64_t cycles) {
  const auto bytes = read_file(test_paths::value("POCKLET_CPU_WORKLOAD"));
  if (!bytes || bytes->size() < 12) {
    std::fprintf(stderr, "the cc65 workload was not built\n");
    return 2;
  }
  const std::vector<std::uint8_t>& b = *bytes;
  const auto load = static_cast<std::uint16_t>(b[8] | (b[9] << 8));
  FlatMemory bus;
  std::copy(b.begin() + 12, b.end(), bus.memory.begin() + load);
  core::cpu::Wdc65c02 cpu;
  cpu.PC = static_cast<std::uint16_t>(b[10] | (b[11] << 8));
  cpu.SP = 0xFF;
  // The program ends by jumping to 0xFFF9 (where sim65 stops); a stub there restarts it
  // (LDX #$FF, TXS, JMP entry: 7 cycles per round of about 5.5 million), so any length can
  // be run with nothing but the core's own loop in the count.
  const std::array<std::uint8_t, 6> restart = {0xA2, 0xFF, 0x9A, 0x4C, static_cast<std::uint8_t>(cpu.PC),
                                               static_cast<std::uint8_t>(cpu.PC >> 8)};
  std::copy(restart.begin(), restart.end(), bus.memory.begin() + 0xFFF9);
  std::printf("%llu\n", static_cast<unsigned long long>(measured_cpu_run(cpu, bus, cycles)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: core_machine_cost busy|bt_irq|lcd|idle|cpu CYCLES\n");
    return 2;
  }
  const std::string workload = argv[1];
  const std::uint64_t cycles = std::strtoull(argv[2], nullptr, 10);
  if (workload == "cpu") return run_cpu(cycles);

  std::optional<std::vector<std::uint8_t>> otp, flash;
  std::uint64_t warm_up = core::kCpuCyclesPerSecond / 10;  // past the start-up code
  if (workload == "idle") {
#ifdef POCKLET_HAVE_BUILT_IN_IMAGES
    const auto o = firmware_images::built_in_otp();
    otp.emplace(o.begin(), o.end());
    flash = firmware_images::built_in_image("Brae", "1.09.03");
    warm_up = 2 * core::kCpuCyclesPerSecond;  // booted to its idle screen
#endif
  } else {
    const std::string otp_name = workload == "lcd" ? "lcd_loop.otp" : workload + ".otp";
    otp = test_firmware(otp_name.c_str());
    flash = test_firmware("picture.flash");
  }
  if (!otp || !flash) {
    std::fprintf(stderr, "images for %s not available\n", workload.c_str());
    return 2;
  }
  auto pins = std::make_unique<core::ButtonPins>(std::make_shared<core::Buttons>(0),
                                                 std::make_shared<std::atomic<std::uint64_t>>(0));
  auto machine = core::Machine::create(*otp, *flash, [](const core::LcdFrame&, std::size_t) {}, std::move(pins),
                                       std::make_unique<RateSink>());
  if (!machine) return 2;
  (*machine)->run_until(warm_up);
  const std::uint64_t start = (*machine)->cycles();
  measured_run(**machine, cycles);
  std::printf("%llu\n", static_cast<unsigned long long>((*machine)->cycles() - start));
  return 0;
}
