// Code the CPU runs is fetched from the bytes behind its address as they stand at the
// instruction: after a store into the next instruction, a bank switch of the window the code
// runs in, and the end of an interrupt service that swaps the interrupt bank out. A run of
// many instructions (`run_until`) and the same instructions one step at a time must end in
// the same machine.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "machine_fixture.hpp"

namespace core::test {
namespace {

// Nothing outside drives a pin and the machine need not ask again, so that only the
// instructions themselves end a run of quiet steps.
class QuietPins final : public PinsProvider {
 public:
  const PinInputs& read_pins(std::uint64_t) override { return inputs_; }
  void output_changed(PinLevels, std::uint64_t) override {}
  std::uint64_t quiet_until(std::uint64_t) const override { return UINT64_MAX; }
  void write_snapshot(SnapshotWriter&) const override {}
  void read_snapshot(SnapshotReader&) override {}

 private:
  PinInputs inputs_{};
};

std::unique_ptr<Machine> quiet_machine(const std::vector<std::uint8_t>& otp) {
  auto built = Machine::create(otp, patterned_flash(), [](const LcdFrame&, std::size_t) {},
                               std::make_unique<QuietPins>(), nullptr);
  EXPECT_TRUE(built.has_value());
  return built ? std::move(*built) : nullptr;
}

void put(std::span<std::uint8_t> memory, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) memory[at++] = b;
}

struct Case {
  const char* name;
  std::function<void(std::vector<std::uint8_t>& otp)> write_otp;
  std::function<void(Machine& m)> set_up;
};

TEST(CodeFetch, EveryInstructionSeesTheBytesAndWindowsOfItsOwnAddress) {
  const Case cases[] = {
      {"a store into the next instruction in RAM",
       [](std::vector<std::uint8_t>&) {},
       [](Machine& m) {
         // LDA #$E8 (INX); STA $0406; NOP; NOP (becomes INX); JMP $0407
         put(m.soc().ram(), 0x0400, {0xA9, 0xE8, 0x8D, 0x06, 0x04, 0xEA, 0xEA, 0x4C, 0x07, 0x04});
         m.cpu().PC = 0x0400;
       }},
      {"a bank switch of the window the code runs in",
       [](std::vector<std::uint8_t>& otp) {
         put(otp, 0x0104, {0xE8, 0x4C, 0x05, 0x21});  // INX; JMP $2105
       },
       [](Machine& m) {
         // Window A shows RAM at power-on: LDA #0; STA $37 maps it to the OTP's first 8 KiB.
         put(m.soc().ram(), 0x2100, {0xA9, 0x00, 0x85, 0x37, 0xC8, 0x4C, 0x05, 0x21});  // ...; INY; JMP
         m.cpu().PC = 0x2100;
       }},
      {"the end of an interrupt service",
       [](std::vector<std::uint8_t>& otp) {
         put(otp, 0x0010, {0x40});  // RTI, reached through the interrupt bank
         put(otp, 0x0020, {0xC8, 0x4C, 0x21, 0x40});  // INY; JMP $4021 (not to be run)
       },
       [](Machine& m) {
         m.soc().bus_write(0x33, 0x80);  // window B: internal RAM; the interrupt bank keeps the OTP
         put(m.soc().ram(), 0x4020, {0xE8, 0x4C, 0x21, 0x40});  // INX; JMP $4021
         m.soc().interrupts.begin_service(irq::kBaseTimer);
         m.cpu().SP = 0xFC;
         put(m.soc().ram(), 0x01FD, {0x04, 0x20, 0x40});  // status (I set), return to 0x4020
         m.cpu().PC = 0x400E;  // two NOPs first: the RTI runs inside a run of steps
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto otp = nop_otp();
    c.write_otp(otp);
    const std::unique_ptr<Machine> run = quiet_machine(otp);
    const std::unique_ptr<Machine> stepped = quiet_machine(otp);
    ASSERT_TRUE(run && stepped);
    c.set_up(*run);
    c.set_up(*stepped);
    constexpr std::uint64_t kCycles = 2000;
    run->run_until(kCycles);
    while (stepped->cycles() < kCycles) stepped->step();
    EXPECT_EQ(run->cpu().X, 1);
    EXPECT_EQ(run->cpu().Y, 0);
    EXPECT_EQ(run->cpu(), stepped->cpu());
    EXPECT_TRUE(run->save_snapshot() == stepped->save_snapshot());
  }
}

}  // namespace
}  // namespace core::test
