// Runs the public 6502 functional test and 65C02 extended-opcodes test images on a flat bus
// with the chip's own rules. Each program ends in a `jmp *` at its success address; every
// failed check instead loops on a branch or jump to itself (a trap), whose listing lines name
// what went wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/cpu/wdc65c02.hpp"
#include "flat_bus.hpp"
#include "test-paths/test_paths.hpp"

namespace {

using core::cpu::SiliconRules;
using core::cpu::Wdc65c02;
using core::cpu::testing::FlatBus;

const std::filesystem::path test_data = test_paths::test_data() / "65c02";

// The listing lines around the code at `address`: the assembler writes each emitted line as
// "xxxx : bytes  source" with a lower-case hex address, and a trap macro's call (with the
// comment naming the check) stands just above its expansion.
std::string listing_context(const std::filesystem::path& listing, std::uint16_t address) {
  std::ifstream in(listing);
  const std::string prefix = fmt::format("{:04x} :", address);
  std::vector<std::string> recent;
  std::string line;
  while (std::getline(in, line)) {
    recent.push_back(line);
    if (recent.size() > 5) recent.erase(recent.begin());
    if (line.starts_with(prefix)) {
      std::string context;
      for (const std::string& kept : recent) context += "\n    " + kept;
      return context;
    }
  }
  return " (address not in the listing)";
}

struct Suite {
  const char* image;
  const char* listing;
  std::uint16_t success;
  std::uint64_t cycle_budget;  // about twice what a correct run takes
};

void PrintTo(const Suite& suite, std::ostream* out) { *out << suite.image; }

class Conformance : public ::testing::TestWithParam<Suite> {};

// Runs the suite one step at a time, or (`in_rows`) in the core's own run loop, which keeps
// the registers apart from the `Wdc65c02` between instructions: rows of 100,000 cycles, each
// followed by one step that shows whether the program is caught in a trap.
void run_suite(const Suite& suite, bool in_rows) {
  const auto image_path = test_data / suite.image;
  ASSERT_TRUE(std::filesystem::exists(image_path)) << image_path << " is missing from the checkout";
  FlatBus bus;
  std::ifstream image(image_path, std::ios::binary);
  image.read(reinterpret_cast<char*>(bus.memory.data()), static_cast<std::streamsize>(bus.memory.size()));
  ASSERT_EQ(image.gcount(), 65536) << image_path << " is not a 64 KiB image";

  Wdc65c02 cpu;
  cpu.PC = 0x0400;
  cpu.SP = 0xFF;
  std::uint16_t stuck_at = 0;
  bool stuck = false;
  while (cpu.cycles < suite.cycle_budget) {
    if (in_rows) core::cpu::run_until<SiliconRules>(cpu, bus, cpu.cycles + 100'000);
    const std::uint16_t pc = cpu.PC;
    core::cpu::step<SiliconRules>(cpu, bus);
    if (cpu.PC == pc) {
      stuck = true;
      stuck_at = pc;
      break;
    }
  }
  const auto listing = test_data / suite.listing;
  ASSERT_TRUE(stuck) << fmt::format("no trap within {} cycles; PC {:04X}", suite.cycle_budget, cpu.PC)
                     << listing_context(listing, cpu.PC);
  EXPECT_EQ(fmt::format("{:04X}", stuck_at), fmt::format("{:04X}", suite.success))
      << fmt::format("trapped at {:04X} after {} cycles (A {:02X} X {:02X} Y {:02X} SP {:02X} P {:02X}):",
                     stuck_at, cpu.cycles, cpu.A, cpu.X, cpu.Y, cpu.SP, core::cpu::status_byte(cpu))
      << listing_context(listing, stuck_at);
}

TEST_P(Conformance, ReachesItsSuccessTrap) { run_suite(GetParam(), false); }

TEST_P(Conformance, ReachesItsSuccessTrapInTheRunLoop) { run_suite(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(
    DormannSuites, Conformance,
    ::testing::Values(Suite{"6502_functional_test.bin", "6502_functional_test.lst", 0x3469, 200'000'000},
                      Suite{"65C02_extended_opcodes_test.bin", "65C02_extended_opcodes_test.lst", 0x24F1,
                            140'000'000}),
    [](const ::testing::TestParamInfo<Suite>& info) {
      return info.index == 0 ? std::string("Functional6502") : std::string("Extended65C02");
    });

}  // namespace
