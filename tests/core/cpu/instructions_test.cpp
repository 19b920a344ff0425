// Behaviour of single instructions on the handheld's rules, where they differ from the chip's
// own rules, the order of bus accesses the machine's registers see, and interrupt entry.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/cpu/wdc65c02.hpp"
#include "flat_bus.hpp"

namespace {

using namespace core::cpu;
using core::cpu::testing::FlatBus;
using core::cpu::testing::TracingBus;

// Runs short machine-code programs on the 65C02 core in flat memory and checks the registers,
// memory, cycle counts and bus traffic they leave behind. Most tests are tables: a case holds
// program bytes, an optional setup and the expected outcome, and a loop gives it a new bus and CPU
// so that nothing carries over. A shared helper writes the program to 0x0200, sets PC and SP,
// applies the setup and then steps. Two tables run under both MachineRules and SiliconRules to pin
// where they differ. The last tests call interrupt entry, RTI and waiting directly.
constexpr std::uint16_t origin = 0x0200;

struct Case {
  const char* name;
  std::vector<std::uint8_t> program;  // loaded at 0x0200, where PC starts
  // May be null, which leaves a new CPU and zeroed memory apart from the program. It runs after
  // PC, SP and the program are in place, so it can override them.
  std::function<void(Wdc65c02&, FlatBus&)> setup;
  // Counts calls of step, not finished instructions: a waiting CPU uses up steps without moving
  // on. Zero loads and sets up without running anything.
  int steps;
  // The helper below never calls this; the table loop does. Callers that do their own checking
  // pass nullptr.
  std::function<void(const Wdc65c02&, const FlatBus&)> check;
};

// The bus stays a template parameter because FlatBus has no virtual functions: step must see the
// TracingBus type itself for the recording read and write to be used. The setup takes a FlatBus&,
// so any bus passed here has to derive from it.
template <CpuRules Rules = MachineRules, class Bus>
void prepare_and_run(const Case& c, Wdc65c02& cpu, Bus& bus) {
  // Stores straight into the array instead of calling write, so loading leaves no entries in a
  // TracingBus.
  for (std::size_t i = 0; i < c.program.size(); ++i) bus.memory[origin + i] = c.program[i];
  cpu.PC = origin;
  cpu.SP = 0xFF;
  // Comes after the defaults on purpose: the PLA case in the access table lowers SP to 0xFE here,
  // which an assignment of 0xFF afterwards would undo.
  if (c.setup) c.setup(cpu, bus);
  for (int i = 0; i < c.steps; ++i) step<Rules>(cpu, bus);
}

// Each entry isolates one rule, and several plant a different value at the address a wrong
// calculation would reach, so that a mistake shows up as a wrong register and not as a lucky
// match.
TEST(Instructions, HandheldEdgeCases) {
  const std::vector<Case> cases = {
      {"PHP then PLA leaves bits 4 and 5 of A clear", {0x08, 0x68},
       [](Wdc65c02& cpu, FlatBus&) { set_status_byte(cpu, 0xFF); }, 2,
       [](const Wdc65c02& cpu, const FlatBus&) { EXPECT_EQ(cpu.A, 0xCF); }},
      {"binary ADC 0x50 + 0x50 overflows into the sign", {0x69, 0x50},
       [](Wdc65c02& cpu, FlatBus&) { cpu.A = 0x50; }, 1,
       [](const Wdc65c02& cpu, const FlatBus&) {
         // As signed numbers 0x50 + 0x50 is 80 + 80 = 160, above 127, so bit 7 of 0xA0 sets both V
         // and N. The unsigned sum stays below 0x100, hence no carry.
         EXPECT_EQ(cpu.A, 0xA0);
         EXPECT_TRUE(cpu.V);
         EXPECT_FALSE(cpu.C);
         EXPECT_TRUE(cpu.N);
         EXPECT_FALSE(cpu.Z);
         EXPECT_EQ(cpu.cycles, 2u);
       }},
      {"decimal ADC 0x99 + 0x01 carries out and costs one more cycle", {0x69, 0x01},
       [](Wdc65c02& cpu, FlatBus&) { cpu.A = 0x99, cpu.D = true; }, 1,
       [](const Wdc65c02& cpu, const FlatBus&) {
         // In decimal 99 + 1 = 100: A keeps the last two digits, 00, and the hundred goes into C.
         EXPECT_EQ(cpu.A, 0x00);
         EXPECT_TRUE(cpu.C);
         EXPECT_TRUE(cpu.Z);
         // Immediate ADC has a base cost of 2, and decimal mode adds 1.
         EXPECT_EQ(cpu.cycles, 3u);
       }},
      {"decimal SBC 0x00 - 0x01 borrows to 0x99 at base cost", {0xE9, 0x01},
       [](Wdc65c02& cpu, FlatBus&) { cpu.A = 0x00, cpu.D = true, cpu.C = true; }, 1,
       [](const Wdc65c02& cpu, const FlatBus&) {
         // C is set beforehand, which for SBC means no borrow is pending. 0 - 1 wraps to 99 and
         // leaves C clear to report the borrow.
         EXPECT_EQ(cpu.A, 0x99);
         EXPECT_FALSE(cpu.C);
         // Decimal ADC pays an extra cycle under these rules but decimal SBC does not; the chip's
         // rules charge 3 here.
         EXPECT_EQ(cpu.cycles, 2u);
       }},
      {"LDA (0xFF),Y takes the pointer from 0x00FF and 0x0100", {0xB1, 0xFF},
       [](Wdc65c02& cpu, FlatBus& bus) {
         cpu.Y = 1;
         bus.memory[0x00FF] = 0x00;
         bus.memory[0x0100] = 0x30;
         // Decoy for a pointer that wraps inside page zero: its high byte would come from 0x0000,
         // giving 0x4000 + Y = 0x4001 and 0xCD. Carrying on to 0x0100 gives 0x3000 + Y = 0x3001
         // and 0xAB.
         bus.memory[0x0000] = 0x40;
         bus.memory[0x3001] = 0xAB;
         bus.memory[0x4001] = 0xCD;
       },
       1, [](const Wdc65c02& cpu, const FlatBus&) { EXPECT_EQ(cpu.A, 0xAB); }},
      {"JMP (0x12FF) takes its target from 0x12FF and 0x1300", {0x6C, 0xFF, 0x12},
       [](Wdc65c02&, FlatBus& bus) { bus.load(0x12FF, {0x34, 0x56}), bus.memory[0x1200] = 0x78; }, 1,
       [](const Wdc65c02& cpu, const FlatBus&) {
         // Low byte 0x34 from 0x12FF, high byte 0x56 from 0x1300. Fetching the high byte from
         // 0x1200, without the carry into the page, would give 0x7834.
         EXPECT_EQ(cpu.PC, 0x5634);
         EXPECT_EQ(cpu.cycles, 6u);
       }},
      {"a taken BNE onto another page costs 3", {0xD0, 0xF0}, nullptr, 1,
       [](const Wdc65c02& cpu, const FlatBus&) {
         // Offset 0xF0 is -16 and counts from the next instruction: 0x0202 - 0x10 = 0x01F2. With
         // no setup, the branch depends on Z being clear in a new CPU.
         EXPECT_EQ(cpu.PC, 0x01F2);
         // Base 2 plus 1 for being taken; the move from page 2 to page 1 is not charged.
         EXPECT_EQ(cpu.cycles, 3u);
       }},
      {"BRA onto another page costs 3", {0x80, 0xF0}, nullptr, 1,
       [](const Wdc65c02& cpu, const FlatBus&) {
         EXPECT_EQ(cpu.PC, 0x01F2);
         // The base cost of BRA already includes the jump, so neither taking it nor changing page
         // adds anything.
         EXPECT_EQ(cpu.cycles, 3u);
       }},
      {"LDA 0x12F0,X with X = 0x20 costs 5", {0xBD, 0xF0, 0x12},
       [](Wdc65c02& cpu, FlatBus& bus) { cpu.X = 0x20, bus.memory[0x1310] = 0x42; }, 1,
       [](const Wdc65c02& cpu, const FlatBus&) {
         EXPECT_EQ(cpu.A, 0x42);
         // 0x12F0 + 0x20 = 0x1310 leaves page 0x12, which adds 1 to the base 4 of an indexed load.
         EXPECT_EQ(cpu.cycles, 5u);
       }},
      {"STA 0x12F0,X costs 5", {0x9D, 0xF0, 0x12}, [](Wdc65c02& cpu, FlatBus&) { cpu.X = 0x20, cpu.A = 0x42; },
       1,
       [](const Wdc65c02& cpu, const FlatBus& bus) {
         EXPECT_EQ(bus.memory[0x1310], 0x42);
         // The same address crossing as the load above, but an indexed store has a fixed cost of 5
         // and no page penalty.
         EXPECT_EQ(cpu.cycles, 5u);
       }},
      {"INC 0x12F0,X costs 7", {0xFE, 0xF0, 0x12},
       [](Wdc65c02& cpu, FlatBus& bus) { cpu.X = 0x20, bus.memory[0x1310] = 0x41; }, 1,
       [](const Wdc65c02& cpu, const FlatBus& bus) {
         EXPECT_EQ(bus.memory[0x1310], 0x42);
         // The 7 cycles are the fixed cost of INC abs,X; crossing the page does not raise them to
         // 8.
         EXPECT_EQ(cpu.cycles, 7u);
       }},
      {"NOP 0x5C costs 8 and moves PC by 3", {0x5C, 0x34, 0x12}, nullptr, 1,
       [](const Wdc65c02& cpu, const FlatBus&) {
         EXPECT_EQ(cpu.PC, origin + 3);
         EXPECT_EQ(cpu.cycles, 8u);
       }},
      {"while waiting each step adds one cycle and PC stays", {0xCB, 0xEA}, nullptr, 4,
       [](const Wdc65c02& cpu, const FlatBus&) {
         EXPECT_TRUE(cpu.waiting);
         EXPECT_EQ(cpu.PC, origin + 1);
         // The first step runs WAI for 3 cycles, and the other three find the CPU waiting and add
         // 1 each.
         EXPECT_EQ(cpu.cycles, 3u + 3u);
       }},
      {"BIT # changes only Z", {0x89, 0x80},
       [](Wdc65c02& cpu, FlatBus&) { cpu.A = 0x01, cpu.N = cpu.V = true; }, 1,
       [](const Wdc65c02& cpu, const FlatBus&) {
         EXPECT_TRUE(cpu.Z);
         EXPECT_TRUE(cpu.N);
         // V is the telling flag: bit 6 of the operand 0x80 is clear, so copying it as the memory
         // forms of BIT do would have cleared V.
         EXPECT_TRUE(cpu.V);
       }},
      {"BIT abs copies bits 7 and 6 of memory into N and V", {0x2C, 0x00, 0x30},
       [](Wdc65c02& cpu, FlatBus& bus) { cpu.A = 0x3F, bus.memory[0x3000] = 0xC0; }, 1,
       [](const Wdc65c02& cpu, const FlatBus&) {
         // 0x3F AND 0xC0 is zero, while N and V come from the memory byte itself. Z and N can
         // therefore both be set.
         EXPECT_TRUE(cpu.Z);
         EXPECT_TRUE(cpu.N);
         EXPECT_TRUE(cpu.V);
         EXPECT_EQ(cpu.A, 0x3F);
       }},
      {"TSB sets A's bits in memory, Z from A AND memory", {0x04, 0x10},
       [](Wdc65c02& cpu, FlatBus& bus) { cpu.A = 0x0F, bus.memory[0x10] = 0xF0; }, 1,
       [](const Wdc65c02& cpu, const FlatBus& bus) {
         EXPECT_EQ(bus.memory[0x10], 0xFF);
         // Z tests A against the byte as it was read: 0xF0 AND 0x0F = 0. The written 0xFF plays no
         // part.
         EXPECT_TRUE(cpu.Z);
       }},
      {"TRB clears A's bits in memory, Z from A AND memory", {0x1C, 0x00, 0x30},
       [](Wdc65c02& cpu, FlatBus& bus) { cpu.A = 0x0F, bus.memory[0x3000] = 0x3C; }, 1,
       [](const Wdc65c02& cpu, const FlatBus& bus) {
         EXPECT_EQ(bus.memory[0x3000], 0x30);
         // 0x3C AND 0x0F = 0x0C is not zero, so Z is clear; the stored result is 0x3C with those
         // low bits removed, 0x30.
         EXPECT_FALSE(cpu.Z);
       }},
      {"LDX zp,Y and STX zp,Y wrap within page zero", {0xB6, 0xF0, 0x96, 0xF1},
       [](Wdc65c02& cpu, FlatBus& bus) { cpu.Y = 0x20, bus.memory[0x0010] = 0x5A, bus.memory[0x0110] = 0xA5; }, 2,
       [](const Wdc65c02& cpu, const FlatBus& bus) {
         // 0xF0 + 0x20 = 0x110 is cut to 0x10. The 0xA5 planted at 0x0110 would turn up in X if
         // the carry were kept.
         EXPECT_EQ(cpu.X, 0x5A);
         EXPECT_EQ(bus.memory[0x0011], 0x5A);
         EXPECT_EQ(bus.memory[0x0111], 0x00);
       }},
      {"BRK pushes the address past its signature byte and enters through 0xFFFE", {0x00, 0xEA},
       [](Wdc65c02& cpu, FlatBus& bus) { cpu.D = cpu.C = true, bus.load(0xFFFE, {0x00, 0x80}); }, 1,
       [](const Wdc65c02& cpu, const FlatBus& bus) {
         // BRK stands at 0x0200 and its signature at 0x0201, so the return address is 0x0202,
         // pushed high byte first.
         EXPECT_EQ(bus.memory[0x01FF], 0x02);
         EXPECT_EQ(bus.memory[0x01FE], 0x02);
         // The pushed byte still has D set although D is clear afterwards, so the push must come
         // before the flags change. Bits 4 and 5 stay clear under the handheld's rules.
         EXPECT_EQ(bus.memory[0x01FD], status::carry | status::decimal);
         EXPECT_EQ(cpu.SP, 0xFC);
         EXPECT_EQ(cpu.PC, 0x8000);
         EXPECT_TRUE(cpu.I);
         EXPECT_FALSE(cpu.D);
         EXPECT_EQ(cpu.cycles, 7u);
       }},
      {"STP keeps PC on itself, so the program makes no progress", {0xDB, 0xE8}, nullptr, 3,
       [](const Wdc65c02& cpu, const FlatBus&) {
         EXPECT_EQ(cpu.PC, origin);
         EXPECT_EQ(cpu.X, 0);
         // Each of the three steps executes STP again at its cost of 3, and the INX behind it is
         // never reached.
         EXPECT_EQ(cpu.cycles, 9u);
       }},
      {"JSR then RTS comes back after the JSR", {0x20, 0x00, 0x30},
       [](Wdc65c02&, FlatBus& bus) { bus.memory[0x3000] = 0x60; }, 2,
       [](const Wdc65c02& cpu, const FlatBus& bus) {
         // JSR pushes 0x0202, the address of its own last byte. RTS adds one, which brings PC to
         // 0x0203.
         EXPECT_EQ(bus.memory[0x01FF], 0x02);
         EXPECT_EQ(bus.memory[0x01FE], 0x02);
         EXPECT_EQ(cpu.PC, origin + 3);
         EXPECT_EQ(cpu.SP, 0xFF);
         EXPECT_EQ(cpu.cycles, 12u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlatBus bus;
    Wdc65c02 cpu;
    prepare_and_run(c, cpu, bus);
    c.check(cpu, bus);
  }
}

// Each behaviour in which the handheld's core is defined to differ from the chip, run under
// both rule sets.
struct RuleCase {
  const char* name;
  std::vector<std::uint8_t> program;
  std::function<void(Wdc65c02&, FlatBus&)> setup;
  // Receives the rule set as a flag, so one check can state both expected results side by side.
  std::function<void(const Wdc65c02&, const FlatBus&, bool silicon)> check;
};

TEST(Instructions, HandheldRulesAgainstSiliconRules) {
  // Shared by the three indirect modes, which all end up with a pointer at 0xFF. Its low byte is
  // 0x00; the high byte is 0x30 if the fetch goes on to 0x0100 and 0x40 if it wraps to 0x0000, so
  // A reveals which address was used.
  const auto zero_page_pointer_setup = [](Wdc65c02& cpu, FlatBus& bus) {
    cpu.X = 0xEF;  // (0x10 + X) & 0xFF = 0xFF
    cpu.Y = 0;
    bus.memory[0x00FF] = 0x00;
    bus.memory[0x0100] = 0x30;
    bus.memory[0x0000] = 0x40;
    bus.memory[0x3000] = 0x11;
    bus.memory[0x4000] = 0x22;
  };
  const auto pointer_check = [](const Wdc65c02& cpu, const FlatBus&, bool silicon) {
    EXPECT_EQ(cpu.A, silicon ? 0x22 : 0x11);
  };
  const std::vector<RuleCase> cases = {
      {"PHP pushes bits 4 and 5", {0x08}, nullptr,
       [](const Wdc65c02&, const FlatBus& bus, bool silicon) { EXPECT_EQ(bus.memory[0x01FF], silicon ? 0x30 : 0x00); }},
      {"BRK pushes bits 4 and 5", {0x00, 0x00}, nullptr,
       [](const Wdc65c02&, const FlatBus& bus, bool silicon) { EXPECT_EQ(bus.memory[0x01FD], silicon ? 0x30 : 0x00); }},
      {"(zp),Y pointer at 0xFF", {0xB1, 0xFF}, zero_page_pointer_setup, pointer_check},
      {"(zp,X) pointer at 0xFF", {0xA1, 0x10}, zero_page_pointer_setup, pointer_check},
      {"(zp) pointer at 0xFF", {0xB2, 0xFF}, zero_page_pointer_setup, pointer_check},
      {"decimal SBC 0x00 - 0x21: N from the binary or the decimal result", {0xE9, 0x21},
       [](Wdc65c02& cpu, FlatBus&) { cpu.A = 0x00, cpu.D = true, cpu.C = true; },
       [](const Wdc65c02& cpu, const FlatBus&, bool silicon) {
         EXPECT_EQ(cpu.A, 0x79);
         EXPECT_FALSE(cpu.C);
         // The decimal result 0x79 has bit 7 clear, so the chip's N is clear, while the handheld
         // takes N from the binary difference.
         EXPECT_EQ(cpu.N, !silicon);  // binary 0x00 - 0x21 = 0xDF
         EXPECT_EQ(cpu.cycles, silicon ? 3u : 2u);
       }},
      {"decimal SBC 0x21 - 0x21 is zero under both", {0xE9, 0x21},
       [](Wdc65c02& cpu, FlatBus&) { cpu.A = 0x21, cpu.D = true, cpu.C = true; },
       [](const Wdc65c02& cpu, const FlatBus&, bool) {
         EXPECT_EQ(cpu.A, 0x00);
         EXPECT_TRUE(cpu.Z);
         EXPECT_TRUE(cpu.C);
       }},
      {"decimal ADC 0x79 + 0x00 + carry: V from the binary or the adjusted sum", {0x69, 0x00},
       [](Wdc65c02& cpu, FlatBus&) { cpu.A = 0x79, cpu.D = true, cpu.C = true; },
       [](const Wdc65c02& cpu, const FlatBus&, bool silicon) {
         EXPECT_EQ(cpu.A, 0x80);
         EXPECT_TRUE(cpu.N);
         // The chip judges overflow on the adjusted sum: 0x79 to 0x80 changes the sign, so V is
         // set.
         EXPECT_EQ(cpu.V, silicon);  // binary 0x79 + 1 = 0x7A does not overflow
       }},
  };
  for (const RuleCase& c : cases) {
    for (bool silicon : {false, true}) {
      SCOPED_TRACE(fmt::format("{} ({} rules)", c.name, silicon ? "silicon" : "handheld"));
      FlatBus bus;
      Wdc65c02 cpu;
      // Wraps the entry for the shared helper with one step and no check, because the check here
      // needs the extra flag and is called separately below.
      const Case run{c.name, c.program, c.setup, 1, nullptr};
      // The rule set is a template argument, so the runtime flag has to choose between two
      // instantiations.
      if (silicon) {
        prepare_and_run<SiliconRules>(run, cpu, bus);
      } else {
        prepare_and_run<MachineRules>(run, cpu, bus);
      }
      c.check(cpu, bus, silicon);
    }
  }
}

// The relative branches, not taken, taken within the page, and taken onto the page before
// or after: the handheld charges one cycle for any taken branch (BRA none beyond its base
// 3), the chip one more when the target lies on another page than the next instruction.
TEST(Instructions, RelativeBranchCyclesUnderBothRuleSets) {
  struct Branch {
    const char* name;
    std::uint8_t opcode;
    // Puts the tested flag in the state that gives the wanted outcome: branches on a clear flag
    // store !taken, branches on a set flag store taken. Null marks BRA, which has no condition.
    std::function<void(Wdc65c02&, bool taken)> set_flags;
  };
  const std::vector<Branch> branches = {
      {"BRA", 0x80, nullptr},
      {"BPL", 0x10, [](Wdc65c02& cpu, bool taken) { cpu.N = !taken; }},
      {"BMI", 0x30, [](Wdc65c02& cpu, bool taken) { cpu.N = taken; }},
      {"BVC", 0x50, [](Wdc65c02& cpu, bool taken) { cpu.V = !taken; }},
      {"BVS", 0x70, [](Wdc65c02& cpu, bool taken) { cpu.V = taken; }},
      {"BCC", 0x90, [](Wdc65c02& cpu, bool taken) { cpu.C = !taken; }},
      {"BCS", 0xB0, [](Wdc65c02& cpu, bool taken) { cpu.C = taken; }},
      {"BNE", 0xD0, [](Wdc65c02& cpu, bool taken) { cpu.Z = !taken; }},
      {"BEQ", 0xF0, [](Wdc65c02& cpu, bool taken) { cpu.Z = taken; }},
  };
  struct Jump {
    const char* name;
    std::uint16_t at;  // where the branch stands
    std::uint8_t offset;
    std::uint16_t target;
    // Compares the target's page with that of the next instruction, not of the branch opcode. At
    // 0x02FE the next instruction is at 0x0300, so offset 0xFE (-2) back to 0x02FE crosses
    // although it lands on the branch itself.
    bool crosses;
  };
  const Jump jumps[] = {
      {"forward within the page", 0x0240, 0x10, 0x0252, false},
      {"backward within the page", 0x0240, 0xF0, 0x0232, false},
      {"forward onto the next page", 0x02F0, 0x10, 0x0302, true},
      {"backward onto the page before", 0x0200, 0xF0, 0x01F2, true},
      {"past its own page from its last bytes", 0x02FE, 0x00, 0x0300, false},  // next instruction's page
      {"from the last bytes back into its page", 0x02FE, 0xFE, 0x02FE, true},
  };
  for (const Branch& b : branches) {
    for (const Jump& j : jumps) {
      for (const bool taken : {false, true}) {
        if (!b.set_flags && !taken) continue;  // BRA is always taken
        for (const bool silicon : {false, true}) {
          SCOPED_TRACE(fmt::format("{} {} {}, {} rules", b.name, taken ? "taken" : "not taken", j.name,
                                   silicon ? "silicon" : "handheld"));
          FlatBus bus;
          Wdc65c02 cpu;
          bus.load(j.at, {b.opcode, j.offset});
          cpu.PC = j.at;
          if (b.set_flags) b.set_flags(cpu, taken);
          const std::uint32_t cycles = silicon ? step<SiliconRules>(cpu, bus) : step<MachineRules>(cpu, bus);
          const auto next = static_cast<std::uint16_t>(j.at + 2);
          EXPECT_EQ(cpu.PC, taken ? j.target : next);
          const std::uint32_t base = b.opcode == 0x80 ? 3 : 2;
          const std::uint32_t taken_extra = (taken && b.opcode != 0x80) ? 1 : 0;
          // Needs all three conditions. A taken BNE from 0x02F0 to 0x0302 costs 2 + 1 + 1 = 4 on
          // the chip and 3 on the handheld.
          const std::uint32_t page_extra = (taken && silicon && j.crosses) ? 1 : 0;
          EXPECT_EQ(cycles, base + taken_extra + page_extra);
        }
      }
    }
  }
}

// Bits 4 and 5 have no storage in the CPU, so loading 0xFF reads back as 0xCF and loading 0x30 as
// zero. Under the chip's rules they appear in the pushed byte: bit 5 in both calls, bit 4 when the
// second argument is true.
TEST(Instructions, StatusByteIgnoresBits4And5) {
  Wdc65c02 cpu;
  set_status_byte(cpu, 0xFF);
  EXPECT_EQ(status_byte(cpu), 0xCF);
  EXPECT_TRUE(cpu.C && cpu.Z && cpu.I && cpu.D && cpu.V && cpu.N);
  set_status_byte(cpu, 0x30);
  EXPECT_EQ(status_byte(cpu), 0x00);
  EXPECT_EQ(pushed_status<SiliconRules>(cpu, false), 0x20);
  EXPECT_EQ(pushed_status<SiliconRules>(cpu, true), 0x30);
}

// The machine's registers react to reads, so the core must touch exactly the addresses an
// instruction needs, in order, and nothing else.
struct AccessCase {
  const char* name;
  std::vector<std::uint8_t> program;
  std::function<void(Wdc65c02&, FlatBus&)> setup;
  // The complete list in order, opcode and operand fetches included; an additional access fails
  // the case just as a missing one does.
  std::vector<TracingBus::Access> expected;
};

constexpr TracingBus::Access R(std::uint16_t address, std::uint8_t value) { return {false, address, value}; }
constexpr TracingBus::Access W(std::uint16_t address, std::uint8_t value) { return {true, address, value}; }

TEST(Instructions, BusAccessesAreExactlyTheOnesTheInstructionNeeds) {
  const std::vector<AccessCase> cases = {
      {"INC abs,X reads once and writes once", {0xFE, 0xF0, 0x12},
       [](Wdc65c02& cpu, FlatBus& bus) { cpu.X = 0x20, bus.memory[0x1310] = 0x05; },
       {R(0x200, 0xFE), R(0x201, 0xF0), R(0x202, 0x12), R(0x1310, 0x05), W(0x1310, 0x06)}},
      {"NOP 0x5C fetches its bytes and never touches the address they name", {0x5C, 0x34, 0x12}, nullptr,
       {R(0x200, 0x5C), R(0x201, 0x34), R(0x202, 0x12)}},
      {"STZ abs writes without reading", {0x9C, 0x00, 0x30}, nullptr,
       {R(0x200, 0x9C), R(0x201, 0x00), R(0x202, 0x30), W(0x3000, 0x00)}},
      {"LDA (zp),Y reads the pointer low byte first", {0xB1, 0x10},
       [](Wdc65c02& cpu, FlatBus& bus) { cpu.Y = 1, bus.load(0x10, {0x00, 0x30}), bus.memory[0x3001] = 0x99; },
       {R(0x200, 0xB1), R(0x201, 0x10), R(0x10, 0x00), R(0x11, 0x30), R(0x3001, 0x99)}},
      {"JSR fetches its target, then pushes the return address high byte first", {0x20, 0x34, 0x12}, nullptr,
       {R(0x200, 0x20), R(0x201, 0x34), R(0x202, 0x12), W(0x1FF, 0x02), W(0x1FE, 0x02)}},
      {"BBR0 fetches both operand bytes before testing the zero-page byte", {0x0F, 0x10, 0x05},
       [](Wdc65c02&, FlatBus& bus) { bus.memory[0x10] = 0x01; },
       {R(0x200, 0x0F), R(0x201, 0x10), R(0x202, 0x05), R(0x10, 0x01)}},
      {"SMB7 reads and writes the zero-page byte once", {0xF7, 0x10}, nullptr,
       {R(0x200, 0xF7), R(0x201, 0x10), R(0x10, 0x00), W(0x10, 0x80)}},
      {"PLA reads the stack above SP", {0x68}, [](Wdc65c02& cpu, FlatBus&) { cpu.SP = 0xFE; },
       {R(0x200, 0x68), R(0x1FF, 0x00)}},
      {"ASL A touches no memory", {0x0A}, nullptr, {R(0x200, 0x0A)}},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    TracingBus bus;
    Wdc65c02 cpu;
    // Zero steps, so this prepares memory and registers without running; the one instruction under
    // test follows. Setup stores into the array directly, so the record is still empty at that
    // point.
    prepare_and_run(Case{c.name, c.program, c.setup, 0, nullptr}, cpu, bus);
    step(cpu, bus);
    // Fatal on purpose: the loop below indexes the recorded accesses by the expected count and
    // would run past the end of a shorter record.
    ASSERT_EQ(bus.accesses.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const auto& got = bus.accesses[i];
      EXPECT_EQ(got, c.expected[i]) << fmt::format("access {}: got {} {:04X} {:02X}", i, got.write ? 'W' : 'R',
                                                   got.address, got.value);
    }
  }
}

TEST(Interrupts, EntryPushesPcAndStatusAndReadsTheVectorAfterwards) {
  TracingBus bus;
  bus.load(0x7FF6, {0x00, 0x40});
  Wdc65c02 cpu;
  cpu.PC = 0x1234;
  cpu.SP = 0xFF;
  cpu.D = cpu.C = true;
  enter_interrupt(cpu, bus, 0x7FF6);
  // PC 0x1234 goes out high byte first, then the status without bits 4 and 5, and the vector is
  // read low byte first after the three pushes.
  const std::vector<TracingBus::Access> expected = {W(0x1FF, 0x12), W(0x1FE, 0x34),
                                                    W(0x1FD, status::decimal | status::carry), R(0x7FF6, 0x00),
                                                    R(0x7FF7, 0x40)};
  EXPECT_EQ(bus.accesses, expected);
  EXPECT_EQ(cpu.PC, 0x4000);
  EXPECT_EQ(cpu.SP, 0xFC);
  // Entry adds no cycles of its own to the counter, which the RTI test below also relies on.
  EXPECT_EQ(cpu.cycles, 0u);
  // The handheld's entry changes neither I nor D; the chip's sets I and clears D.
  EXPECT_FALSE(cpu.I);
  EXPECT_TRUE(cpu.D);

  // Reuses the bus, which still holds the vector. SP starts at 0xFF again, so the third push
  // replaces the status byte at 0x1FD.
  Wdc65c02 chip;
  chip.SP = 0xFF;
  chip.D = true;
  enter_interrupt<SiliconRules>(chip, bus, 0x7FF6);
  // D is in the pushed byte although entry then clears it, and bit 4 stays clear, which tells an
  // interrupt from BRK on the stack.
  EXPECT_EQ(bus.memory[0x1FD], status::unused | status::decimal);
  EXPECT_TRUE(chip.I);
  EXPECT_FALSE(chip.D);
}

TEST(Interrupts, RtiRestoresStatusAndPcAndTellsTheBus) {
  TracingBus bus;
  bus.load(0x7FF6, {0x00, 0x40});
  bus.memory[0x4000] = 0x40;  // RTI
  Wdc65c02 cpu;
  cpu.PC = 0x1234;
  cpu.SP = 0xFF;
  cpu.N = cpu.V = cpu.Z = true;
  const Wdc65c02 before = cpu;
  enter_interrupt(cpu, bus, 0x7FF6);
  // Changes the flags as a handler might, so that they can match the snapshot again only if RTI
  // pulls them from the stack.
  cpu.N = cpu.V = cpu.Z = false;
  EXPECT_EQ(step(cpu, bus), 6u);
  EXPECT_EQ(bus.rti_notifications, 1);
  Wdc65c02 expected = before;
  // The whole CPU must equal the snapshot, SP and PC included, except for the 6 cycles of RTI.
  expected.cycles = 6;
  EXPECT_EQ(cpu, expected);
}

TEST(Interrupts, WaitingEndsOnlyWhenTheControllerClearsIt) {
  FlatBus bus;
  bus.load(0x0200, {0xCB, 0xE8});  // WAI; INX
  Wdc65c02 cpu;
  cpu.PC = 0x0200;
  step(cpu, bus);
  // The limit is a total, not an amount to add: WAI has used 3 cycles, and the waiting steps of 1
  // cycle each bring the counter to exactly 1000.
  run_until(cpu, bus, 1000);
  EXPECT_EQ(cpu.cycles, 1000u);
  EXPECT_EQ(cpu.PC, 0x0201);
  // Clearing the flag by hand is what ends the wait; running for longer did not. The next step
  // then executes INX at 0x0201.
  cpu.waiting = false;
  step(cpu, bus);
  EXPECT_EQ(cpu.X, 1);
  EXPECT_EQ(cpu.PC, 0x0202);
}

}  // namespace
