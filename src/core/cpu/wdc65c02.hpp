// The WDC 65C02 core: its register set and the step that runs one instruction.
//
// The core has no memory of its own. Every opcode, operand, stack and data access goes through
// the bus it is handed, so register side effects and banking apply to the processor's own
// fetches too. The bus is a template parameter, which lets the compiler inline each access;
// a step allocates nothing.
//
// Usage:
//   core::cpu::Wdc65c02 cpu;          // all zero: flags false, A = X = Y = SP = 0
//   cpu.PC = reset_vector;
//   core::cpu::step(cpu, bus);        // the handheld's rules
//   core::cpu::step<core::cpu::SiliconRules>(cpu, flat_bus);  // the chip's own rules
#pragma once

#include <concepts>
#include <cstdint>

#include "core/cpu/opcodes.hpp"

namespace core::cpu {

// The register set. The field set and its order are those a snapshot stores.
struct Wdc65c02 {
  std::uint64_t cycles = 0;  // CPU cycles executed since power-on
  bool C = false;            // carry
  bool Z = false;            // zero
  bool I = false;            // interrupt disable
  bool D = false;            // decimal
  bool V = false;            // overflow
  bool N = false;            // negative
  std::uint16_t PC = 0;
  std::uint8_t SP = 0;       // the stack is page 0x01: address 0x0100 + SP
  std::uint8_t A = 0;
  std::uint8_t X = 0;
  std::uint8_t Y = 0;
  bool waiting = false;      // set by WAI; while set a step executes nothing

  friend bool operator==(const Wdc65c02&, const Wdc65c02&) = default;
};

// What the core needs of the machine around it: a byte read and a byte write at a 16-bit
// address. Neither can fail. A bus may also offer `on_rti()`, called by RTI after it has pulled
// the status and PC (the handheld's interrupt controller leaves its in-service state there).
template <class B>
concept CpuBus = requires(B& bus, std::uint16_t address, std::uint8_t value) {
  { bus.read(address) } -> std::convertible_to<std::uint8_t>;
  bus.write(address, value);
};

// A run of addresses whose reads are plain bytes in host memory: address `first + i` reads
// `bytes[i]` for i below `size` (16-bit wrap). An empty window has size 0.
struct FetchWindow {
  const std::uint8_t* bytes = nullptr;
  std::uint16_t first = 0;
  std::uint32_t size = 0;
};

// Behaviours in which the handheld's core is defined to differ from WDC silicon. The machine
// runs `MachineRules`; the conformance suites, written against real chips, run `SiliconRules`.
template <class R>
concept CpuRules = requires {
  { R::pushed_status_has_bits_4_and_5 } -> std::convertible_to<bool>;
  { R::zero_page_pointer_wraps } -> std::convertible_to<bool>;
  { R::decimal_flags_from_decimal_result } -> std::convertible_to<bool>;
  { R::decimal_sbc_extra_cycle } -> std::convertible_to<bool>;
  { R::interrupt_entry_sets_i_clears_d } -> std::convertible_to<bool>;
  { R::branch_page_cross_extra_cycle } -> std::convertible_to<bool>;
};

struct MachineRules {
  // PHP, BRK and interrupt entry push bits 4 and 5 as 0.
  static constexpr bool pushed_status_has_bits_4_and_5 = false;
  // A pointer at zero-page 0xFF takes its high byte from 0x0100.
  static constexpr bool zero_page_pointer_wraps = false;
  // Decimal SBC takes N and Z from the binary difference; decimal ADC takes V from the binary sum.
  static constexpr bool decimal_flags_from_decimal_result = false;
  // Only decimal ADC costs one more cycle.
  static constexpr bool decimal_sbc_extra_cycle = false;
  // Interrupt entry leaves I and D as they are (the in-service flag blocks nesting).
  static constexpr bool interrupt_entry_sets_i_clears_d = false;
  // A taken branch costs one cycle beyond its base, BRA none, wherever it lands.
  static constexpr bool branch_page_cross_extra_cycle = false;
};

struct SiliconRules {
  // Bit 5 always reads 1 when pushed; bit 4 (B) is 1 for PHP and BRK, 0 for an interrupt.
  static constexpr bool pushed_status_has_bits_4_and_5 = true;
  // Zero-page pointers wrap within page zero: 0xFF is followed by 0x00.
  static constexpr bool zero_page_pointer_wraps = true;
  // Decimal ADC and SBC set N and Z from the decimal result; ADC's V comes from the sum of the
  // adjusted low digit and the high digits, as the chip computes it.
  static constexpr bool decimal_flags_from_decimal_result = true;
  static constexpr bool decimal_sbc_extra_cycle = true;
  static constexpr bool interrupt_entry_sets_i_clears_d = true;
  // A taken BRA or conditional branch whose target lies on another page than the next
  // instruction costs one more cycle.
  static constexpr bool branch_page_cross_extra_cycle = true;
};

// Status byte bits.
namespace status {
inline constexpr std::uint8_t carry = 0x01;
inline constexpr std::uint8_t zero = 0x02;
inline constexpr std::uint8_t interrupt_disable = 0x04;
inline constexpr std::uint8_t decimal = 0x08;
inline constexpr std::uint8_t break_command = 0x10;
inline constexpr std::uint8_t unused = 0x20;
inline constexpr std::uint8_t overflow = 0x40;
inline constexpr std::uint8_t negative = 0x80;
}  // namespace status

// The flags as the status byte NV00DIZC (bits 4 and 5 always 0), as snapshots store it.
[[gnu::always_inline]] constexpr std::uint8_t status_byte(const Wdc65c02& cpu) {
  return static_cast<std::uint8_t>((cpu.C ? status::carry : 0) | (cpu.Z ? status::zero : 0) |
                                   (cpu.I ? status::interrupt_disable : 0) |
                                   (cpu.D ? status::decimal : 0) | (cpu.V ? status::overflow : 0) |
                                   (cpu.N ? status::negative : 0));
}

// Sets the six flags from a status byte; bits 4 and 5 are ignored (PLP, RTI, snapshots).
[[gnu::always_inline]] constexpr void set_status_byte(Wdc65c02& cpu, std::uint8_t value) {
  cpu.C = (value & status::carry) != 0;
  cpu.Z = (value & status::zero) != 0;
  cpu.I = (value & status::interrupt_disable) != 0;
  cpu.D = (value & status::decimal) != 0;
  cpu.V = (value & status::overflow) != 0;
  cpu.N = (value & status::negative) != 0;
}

// The status byte as PHP and BRK (`from_instruction` true) or an interrupt entry push it.
template <CpuRules Rules = MachineRules>
[[gnu::always_inline]] constexpr std::uint8_t pushed_status(const Wdc65c02& cpu, bool from_instruction) {
  std::uint8_t value = status_byte(cpu);
  if constexpr (Rules::pushed_status_has_bits_4_and_5) {
    value |= status::unused;
    if (from_instruction) value |= status::break_command;
  }
  return value;
}

// Decodes the instruction at `pc`: reads the opcode, then the operand bytes it needs at the
// next one or two addresses (16-bit wrap; 16-bit operands little-endian). PC is not moved.
template <CpuBus Bus>
DecodedInstruction decode_instruction(Bus& bus, std::uint16_t pc);

// Runs one step: while waiting, adds one cycle and does nothing else; otherwise executes the
// instruction at PC and adds its cycles. Returns the cycles this step took.
template <CpuRules Rules = MachineRules, CpuBus Bus>
std::uint32_t step(Wdc65c02& cpu, Bus& bus);

// Steps until the cycle counter reaches `cycle_limit` (the last instruction may overshoot it).
template <CpuRules Rules = MachineRules, CpuBus Bus>
void run_until(Wdc65c02& cpu, Bus& bus, std::uint64_t cycle_limit);

// Runs instructions until the cycle counter reaches `limit(bus)` (asked again after every
// instruction, so that an access can end the row by lowering it) or an instruction starts
// the wait; at least one instruction runs (a waiting CPU takes one cycle). While an
// instruction runs, `cpu.cycles` holds its start; the other registers are written back when
// the row ends. Returns the cycle count at the start of the last instruction.
// A bus may offer `FetchWindow fetch_window(std::uint16_t address) const`: the row then
// fetches opcodes and operands inside the last window it was given straight from host
// memory. The bus's answer must hold until the row ends: a bus whose mapping changes lowers
// the limit, which ends the row after that instruction (an instruction fetches all its bytes
// before any other access).
template <CpuRules Rules = MachineRules, CpuBus Bus, class Limit>
std::uint64_t run_row(Wdc65c02& cpu, Bus& bus, Limit limit);

// Enters an interrupt: pushes PC high, PC low and the status byte (each at 0x0100 + SP, SP
// decremented after each), then loads PC from the little-endian word at `vector_address`.
// Takes no cycles and leaves `waiting` alone; the interrupt controller decides when to call it
// and clears the wait flag itself.
template <CpuRules Rules = MachineRules, CpuBus Bus>
void enter_interrupt(Wdc65c02& cpu, Bus& bus, std::uint16_t vector_address);

}  // namespace core::cpu

#include "core/cpu/execute.hpp"
