// Emulated cycles per second of the bare 65C02 core on a flat 64 KiB bus, on the 6502
// functional test image and on a cc65-built program; the same program also runs under sim65
// as a separate process in the same run, so the two rates can be set side by side. The sim65
// leg is timed by the child's own CPU time (its rusage), not by the wall time around the
// spawn, so process start-up and a busy machine do not move the ratio.
//
//   core_bench_cpu --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/cpu/wdc65c02.hpp"
#include "platform/child_guard.hpp"
#include "test-paths/test_paths.hpp"

namespace {

using core::cpu::Wdc65c02;

struct FlatMemory {
  std::array<std::uint8_t, 65536> memory{};
  std::uint8_t read(std::uint16_t address) { return memory[address]; }
  void write(std::uint16_t address, std::uint8_t value) { memory[address] = value; }
};

std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A sim65 program file: "sim65", format version, CPU type, stack pointer zero-page address,
// load address and run address (little-endian), then the bytes to load.
struct Sim65Program {
  std::uint16_t load_address;
  std::uint16_t run_address;
  std::vector<std::uint8_t> body;
};

std::optional<Sim65Program> load_sim65_program(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes || bytes->size() < 12 || std::string(bytes->begin(), bytes->begin() + 5) != "sim65") {
    return std::nullopt;
  }
  const std::vector<std::uint8_t>& b = *bytes;
  Sim65Program program{static_cast<std::uint16_t>(b[8] | (b[9] << 8)),
                       static_cast<std::uint16_t>(b[10] | (b[11] << 8)),
                       std::vector<std::uint8_t>(b.begin() + 12, b.end())};
  if (program.load_address + program.body.size() > 0x10000) return std::nullopt;
  return program;
}

// The runtime ends a program by jumping to this address with the exit code in A.
constexpr std::uint16_t sim65_exit_hook = 0xFFF9;

std::optional<int> core_exit_code;  // the workload's result on the core, checked against sim65

void BM_CpuFunctionalTest(benchmark::State& state) {
  // The image is in the repository: a missing one is a broken checkout, so the run fails.
  const auto path = test_paths::test_data() / "65c02/6502_functional_test.bin";
  const auto image = read_file(path);
  if (!image || image->size() != 65536) {
    std::fprintf(stderr, "core_bench_cpu: %s is missing or not a 64 KiB image\n", path.c_str());
    std::exit(EXIT_FAILURE);
  }
  FlatMemory bus;
  std::uint64_t cycles = 0;
  for (auto _ : state) {
    std::copy(image->begin(), image->end(), bus.memory.begin());
    Wdc65c02 cpu;
    cpu.PC = 0x0400;
    cpu.SP = 0xFF;
    std::uint16_t pc;
    do {
      pc = cpu.PC;
      core::cpu::step<core::cpu::SiliconRules>(cpu, bus);
    } while (cpu.PC != pc);
    if (pc != 0x3469) {
      state.SkipWithError("the functional test trapped before its success address");
      return;
    }
    cycles += cpu.cycles;
  }
  state.counters["cycles_per_second"] = benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
  state.counters["emulated_cycles"] =
      benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CpuFunctionalTest)->Unit(benchmark::kMillisecond);  // CPU time, like the sim65 leg

void BM_CpuCc65Workload(benchmark::State& state) {
  const auto program = load_sim65_program(test_paths::value("POCKLET_CPU_WORKLOAD"));
  if (!program) {
    state.SkipWithError("the cc65 workload was not built (is cc65 installed?)");
    return;
  }
  FlatMemory bus;
  std::uint64_t cycles = 0;
  for (auto _ : state) {
    bus.memory.fill(0);
    std::copy(program->body.begin(), program->body.end(), bus.memory.begin() + program->load_address);
    Wdc65c02 cpu;
    cpu.PC = program->run_address;
    cpu.SP = 0xFF;
    while (cpu.PC != sim65_exit_hook) core::cpu::step(cpu, bus);
    cycles += cpu.cycles;
    core_exit_code = cpu.A;
  }
  state.counters["cycles_per_second"] = benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
  state.counters["emulated_cycles"] =
      benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kAvgIterations);
  state.counters["exit_code"] = *core_exit_code;
}
BENCHMARK(BM_CpuCc65Workload)->Unit(benchmark::kMillisecond);  // CPU time, like the sim65 leg

// Runs `sim65 -c program`; returns the cycle count it prints, its exit code and the CPU
// time it used.
struct Sim65Result {
  std::uint64_t cycles;
  int exit_code;
  double cpu_seconds;
};

// User and system time of the waited-for children of this process so far.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::optional<Sim65Result> run_sim65(const std::string& sim65, const std::string& program) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  platform::SpawnOptions options;
  options.stdout_fd = pipe_fds[1];
  const double cpu_before = children_cpu_seconds();
  auto child = platform::spawn({sim65, "-c", program}, options);
  close(pipe_fds[1]);
  std::string output;
  std::array<char, 256> buffer;
  ssize_t got;
  while ((got = read(pipe_fds[0], buffer.data(), buffer.size())) > 0) output.append(buffer.data(), got);
  close(pipe_fds[0]);
  if (!child) return std::nullopt;
  const auto status = child->wait();
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  const double cpu_seconds = children_cpu_seconds() - cpu_before;
  // The count is the last line: "<n> cycles".
  const auto end = output.rfind(" cycles");
  if (end == std::string::npos) return std::nullopt;
  auto start = output.find_last_not_of("0123456789", end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  return Sim65Result{std::stoull(output.substr(start, end - start)), WEXITSTATUS(*status), cpu_seconds};
}

void BM_Sim65Cc65Workload(benchmark::State& state) {
  const std::string sim65 = POCKLET_SIM65;
  if (sim65.ends_with("NOTFOUND") || !std::filesystem::exists(test_paths::value("POCKLET_CPU_WORKLOAD"))) {
    state.SkipWithError("sim65 or the cc65 workload is missing");
    return;
  }
  std::uint64_t cycles = 0;
  int exit_code = -1;
  for (auto _ : state) {
    const auto result = run_sim65(sim65, test_paths::value("POCKLET_CPU_WORKLOAD"));
    if (!result) {
      state.SkipWithError("sim65 did not run the workload to its end");
      return;
    }
    state.SetIterationTime(result->cpu_seconds);
    cycles += result->cycles;
    exit_code = result->exit_code;
  }
  if (core_exit_code && *core_exit_code != exit_code) {
    state.SkipWithError("sim65 and the core computed different results");
    return;
  }
  state.counters["cycles_per_second"] = benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
  state.counters["emulated_cycles"] =
      benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kAvgIterations);
  state.counters["exit_code"] = exit_code;
}
BENCHMARK(BM_Sim65Cc65Workload)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
