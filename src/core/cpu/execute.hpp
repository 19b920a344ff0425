// Instruction semantics and the 256-entry dispatch table of the 65C02 core. Included by
// wdc65c02.hpp; not meant to be included on its own.
//
// Every opcode gets its own handler, instantiated from its row of the opcode table: the
// handler fetches the operand bytes, forms the operand of its addressing mode and runs the
// instruction's semantics with everything known at compile time. Bus accesses happen in the
// order the instruction needs them (opcode, operand bytes, pointer, data, write-back) and there
// are no dummy accesses, because reads of the handheld's registers have side effects.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include "core/cpu/wdc65c02.hpp"

namespace core::cpu {
namespace detail {

// A bus that reads the CPU's cycle counter during an access (to bring a device up to the
// instruction) says so; run loops then keep the counter at the instruction's start.
template <class Bus>
concept WatchesCycleCounter = Bus::watches_cycle_counter;

template <class Bus>
[[gnu::always_inline]] inline std::uint8_t read_byte(Bus& bus, std::uint16_t address) {
  return static_cast<std::uint8_t>(bus.read(address));
}

// A bus may offer shorter paths for page zero and the stack page; they must behave exactly
// as `read` and `write` at 0x00nn and 0x01nn.
template <class Bus>
concept PageAccess = requires(Bus& bus, std::uint8_t offset, std::uint8_t value) {
  { bus.read_zero_page(offset) } -> std::convertible_to<std::uint8_t>;
  bus.write_zero_page(offset, value);
  { bus.read_stack(offset) } -> std::convertible_to<std::uint8_t>;
  bus.write_stack(offset, value);
};

template <class Bus>
[[gnu::always_inline]] inline std::uint8_t read_zero_page(Bus& bus, std::uint8_t offset) {
  if constexpr (PageAccess<Bus>) {
    return static_cast<std::uint8_t>(bus.read_zero_page(offset));
  } else {
    return read_byte(bus, offset);
  }
}

template <class Bus>
[[gnu::always_inline]] inline void write_zero_page(Bus& bus, std::uint8_t offset, std::uint8_t value) {
  if constexpr (PageAccess<Bus>) {
    bus.write_zero_page(offset, value);
  } else {
    bus.write(offset, value);
  }
}

template <class Bus>
[[gnu::always_inline]] inline std::uint16_t read_word(Bus& bus, std::uint16_t address) {
  const std::uint8_t low = read_byte(bus, address);
  const std::uint8_t high = read_byte(bus, static_cast<std::uint16_t>(address + 1));
  return static_cast<std::uint16_t>(low | (high << 8));
}

// A zero-page pointer: its high byte comes from p + 1, computed in 16 bits on the handheld and
// wrapping within page zero on silicon.
template <class Rules, class Bus>
[[gnu::always_inline]] inline std::uint16_t read_zero_page_pointer(Bus& bus, std::uint8_t pointer) {
  const std::uint8_t low = read_zero_page(bus, pointer);
  std::uint8_t high;
  if constexpr (Rules::zero_page_pointer_wraps) {
    high = read_zero_page(bus, static_cast<std::uint8_t>(pointer + 1));
  } else if constexpr (PageAccess<Bus>) {
    high = pointer != 0xFF ? read_zero_page(bus, static_cast<std::uint8_t>(pointer + 1)) : bus.read_stack(0);
  } else {
    high = read_byte(bus, static_cast<std::uint16_t>(pointer + 1));
  }
  return static_cast<std::uint16_t>(low | (high << 8));
}

template <class Bus>
[[gnu::always_inline]] inline std::uint8_t fetch_byte(Wdc65c02& cpu, Bus& bus) {
  std::uint8_t value;
  if constexpr (requires { bus.fetch(cpu.PC); }) {
    value = bus.fetch(cpu.PC);
  } else {
    value = read_byte(bus, cpu.PC);
  }
  cpu.PC = static_cast<std::uint16_t>(cpu.PC + 1);
  return value;
}

// A bus that offers `fetch_window` answers, for an address, the run of addresses around it
// whose reads are plain host bytes without side effects (or an empty window).
template <class Bus>
concept OffersFetchWindow = requires(const Bus& bus, std::uint16_t address) {
  { bus.fetch_window(address) } -> std::same_as<FetchWindow>;
};

// The bus as a row of instructions sees it. An opcode fetch inside the last window the bus
// answered, with room in it for the longest instruction, is one compare and one load, and
// the instruction's operand bytes then follow it in host memory (`ahead`); everything else
// goes to the bus.
template <class Bus>
struct WindowedBus {
  Bus& bus;
  FetchWindow window{};
  const std::uint8_t* ahead = nullptr;

  [[gnu::always_inline]] std::uint8_t fetch_opcode(std::uint16_t address) {
    const auto offset = static_cast<std::uint16_t>(address - window.first);
    if (offset + 3u <= window.size) [[likely]] {
      ahead = window.bytes + offset + 1;
      return window.bytes[offset];
    }
    ahead = nullptr;
    window = bus.fetch_window(address);
    return read_byte(bus, address);
  }
  [[gnu::always_inline]] std::uint8_t fetch(std::uint16_t address) {
    if (ahead != nullptr) [[likely]] return *ahead++;
    return read_byte(bus, address);
  }
  [[gnu::always_inline]] std::uint8_t read(std::uint16_t address) { return read_byte(bus, address); }
  [[gnu::always_inline]] void write(std::uint16_t address, std::uint8_t value) { bus.write(address, value); }
  [[gnu::always_inline]] std::uint8_t read_zero_page(std::uint8_t offset)
    requires PageAccess<Bus>
  {
    return static_cast<std::uint8_t>(bus.read_zero_page(offset));
  }
  [[gnu::always_inline]] void write_zero_page(std::uint8_t offset, std::uint8_t value)
    requires PageAccess<Bus>
  {
    bus.write_zero_page(offset, value);
  }
  [[gnu::always_inline]] std::uint8_t read_stack(std::uint8_t offset)
    requires PageAccess<Bus>
  {
    return static_cast<std::uint8_t>(bus.read_stack(offset));
  }
  [[gnu::always_inline]] void write_stack(std::uint8_t offset, std::uint8_t value)
    requires PageAccess<Bus>
  {
    bus.write_stack(offset, value);
  }
  void on_rti()
    requires requires(Bus& b) { b.on_rti(); }
  {
    bus.on_rti();
  }
};

// The first byte of an instruction.
template <class Bus>
[[gnu::always_inline]] inline std::uint8_t fetch_opcode(Wdc65c02& cpu, Bus& bus) {
  if constexpr (requires { bus.fetch_opcode(cpu.PC); }) {
    const std::uint8_t value = bus.fetch_opcode(cpu.PC);
    cpu.PC = static_cast<std::uint16_t>(cpu.PC + 1);
    return value;
  } else {
    return fetch_byte(cpu, bus);
  }
}

template <class Bus>
[[gnu::always_inline]] inline std::uint16_t fetch_word(Wdc65c02& cpu, Bus& bus) {
  const std::uint8_t low = fetch_byte(cpu, bus);
  const std::uint8_t high = fetch_byte(cpu, bus);
  return static_cast<std::uint16_t>(low | (high << 8));
}

template <class Bus>
[[gnu::always_inline]] inline void push(Wdc65c02& cpu, Bus& bus, std::uint8_t value) {
  if constexpr (PageAccess<Bus>) {
    bus.write_stack(cpu.SP, value);
  } else {
    bus.write(static_cast<std::uint16_t>(0x0100 | cpu.SP), value);
  }
  cpu.SP = static_cast<std::uint8_t>(cpu.SP - 1);
}

template <class Bus>
[[gnu::always_inline]] inline std::uint8_t pull(Wdc65c02& cpu, Bus& bus) {
  cpu.SP = static_cast<std::uint8_t>(cpu.SP + 1);
  if constexpr (PageAccess<Bus>) {
    return static_cast<std::uint8_t>(bus.read_stack(cpu.SP));
  } else {
    return read_byte(bus, static_cast<std::uint16_t>(0x0100 | cpu.SP));
  }
}

[[gnu::always_inline]] inline void set_nz(Wdc65c02& cpu, std::uint8_t value) {
  cpu.Z = value == 0;
  cpu.N = (value & 0x80) != 0;
}

[[gnu::always_inline]] inline bool pages_differ(std::uint16_t a, std::uint16_t b) { return ((a ^ b) & 0xFF00) != 0; }

// Operands handed to the semantics: an immediate value, the accumulator, or a memory byte.
struct ImmediateOperand {
  std::uint8_t value;
  static constexpr bool crossed = false;
  std::uint8_t read() const { return value; }
};

struct AccumulatorOperand {
  Wdc65c02& cpu;
  static constexpr bool crossed = false;
  std::uint8_t read() const { return cpu.A; }
  void write(std::uint8_t value) const { cpu.A = value; }
};

template <class Bus>
struct MemoryOperand {
  Bus& bus;
  std::uint16_t address;
  bool crossed;
  std::uint8_t read() const { return read_byte(bus, address); }
  void write(std::uint8_t value) const { bus.write(address, value); }
};

template <class Bus>
struct ZeroPageOperand {
  Bus& bus;
  std::uint8_t address;
  static constexpr bool crossed = false;
  std::uint8_t read() const { return read_zero_page(bus, address); }
  void write(std::uint8_t value) const { write_zero_page(bus, address, value); }
};

// Fetches the operand bytes of a value mode and forms its operand.
template <ModeKind Mode, class Rules, class Bus>
[[gnu::always_inline]] inline auto make_operand(Wdc65c02& cpu, Bus& bus) {
  using Memory = MemoryOperand<Bus>;
  if constexpr (Mode == ModeKind::Immediate) {
    return ImmediateOperand{fetch_byte(cpu, bus)};
  } else if constexpr (Mode == ModeKind::Implied) {
    return AccumulatorOperand{cpu};
  } else if constexpr (Mode == ModeKind::ZeroPage) {
    return ZeroPageOperand<Bus>{bus, fetch_byte(cpu, bus)};
  } else if constexpr (Mode == ModeKind::ZeroPageXIndexed) {
    return ZeroPageOperand<Bus>{bus, static_cast<std::uint8_t>(fetch_byte(cpu, bus) + cpu.X)};
  } else if constexpr (Mode == ModeKind::ZeroPageYIndexed) {
    return ZeroPageOperand<Bus>{bus, static_cast<std::uint8_t>(fetch_byte(cpu, bus) + cpu.Y)};
  } else if constexpr (Mode == ModeKind::Absolute) {
    return Memory{bus, fetch_word(cpu, bus), false};
  } else if constexpr (Mode == ModeKind::AbsoluteXIndexed ||
                       Mode == ModeKind::AbsoluteYIndexed) {
    const std::uint16_t base = fetch_word(cpu, bus);
    const std::uint8_t index = Mode == ModeKind::AbsoluteXIndexed ? cpu.X : cpu.Y;
    const auto address = static_cast<std::uint16_t>(base + index);
    return Memory{bus, address, pages_differ(base, address)};
  } else if constexpr (Mode == ModeKind::XIndexedIndirect) {
    const auto pointer = static_cast<std::uint8_t>(fetch_byte(cpu, bus) + cpu.X);
    return Memory{bus, read_zero_page_pointer<Rules>(bus, pointer), false};
  } else if constexpr (Mode == ModeKind::IndirectZeroPage) {
    return Memory{bus, read_zero_page_pointer<Rules>(bus, fetch_byte(cpu, bus)), false};
  } else if constexpr (Mode == ModeKind::IndirectYIndexed) {
    const std::uint16_t base = read_zero_page_pointer<Rules>(bus, fetch_byte(cpu, bus));
    const auto address = static_cast<std::uint16_t>(base + cpu.Y);
    return Memory{bus, address, pages_differ(base, address)};
  } else {
    static_assert(Mode == ModeKind::Immediate, "not a value addressing mode");
  }
}

// Target of JMP and JSR. The pointer's high byte comes from a + 1 in 16 bits (0x12FF reads
// 0x12FF and 0x1300), as on every 65C02.
template <ModeKind Mode, class Bus>
[[gnu::always_inline]] inline std::uint16_t jump_target(Wdc65c02& cpu, Bus& bus) {
  const std::uint16_t operand = fetch_word(cpu, bus);
  if constexpr (Mode == ModeKind::AbsoluteAddress) {
    return operand;
  } else if constexpr (Mode == ModeKind::IndirectAddress) {
    return read_word(bus, operand);
  } else {
    static_assert(Mode == ModeKind::AbsoluteXIndexedIndirectAddress);
    return read_word(bus, static_cast<std::uint16_t>(operand + cpu.X));
  }
}

[[gnu::always_inline]] inline void take_branch(Wdc65c02& cpu, std::int8_t offset) {
  cpu.PC = static_cast<std::uint16_t>(cpu.PC + offset);
}

// A relative branch: PC already points at the next instruction.
template <class Rules>
[[gnu::always_inline]] inline void take_relative_branch(Wdc65c02& cpu, std::int8_t offset) {
  const std::uint16_t next = cpu.PC;
  take_branch(cpu, offset);
  if constexpr (Rules::branch_page_cross_extra_cycle) cpu.cycles += ((next ^ cpu.PC) >> 8) != 0 ? 1 : 0;
}

template <class Rules>
[[gnu::always_inline]] inline void add_with_carry(Wdc65c02& cpu, std::uint8_t m) {
  const unsigned a = cpu.A;
  const unsigned carry = cpu.C ? 1 : 0;
  const unsigned binary = a + m + carry;
  if (!cpu.D) {
    cpu.V = ((~(a ^ m) & (a ^ binary)) & 0x80) != 0;
    cpu.A = static_cast<std::uint8_t>(binary);
    cpu.C = binary > 0xFF;
    set_nz(cpu, cpu.A);
    return;
  }
  unsigned low = (a & 0x0F) + (m & 0x0F) + carry;
  unsigned half_carry = 0;
  if (low >= 10) {
    low = (low + 6) & 0x0F;
    half_carry = 0x10;
  }
  unsigned high = (a & 0xF0) + (m & 0xF0) + half_carry;
  const unsigned overflow_source = Rules::decimal_flags_from_decimal_result ? high : binary;
  cpu.V = ((~(a ^ m) & (a ^ overflow_source)) & 0x80) != 0;
  if (high >= 0xA0) high += 0x60;
  const unsigned sum = high | low;
  cpu.A = static_cast<std::uint8_t>(sum);
  cpu.C = sum > 0xFF;
  cpu.Z = cpu.A == 0;
  cpu.N = (sum & 0x80) != 0;
  cpu.cycles += 1;
}

template <class Rules>
[[gnu::always_inline]] inline void subtract_with_borrow(Wdc65c02& cpu, std::uint8_t m) {
  const unsigned a = cpu.A;
  const unsigned carry = cpu.C ? 1 : 0;
  const unsigned binary = a + (m ^ 0xFFu) + carry;
  cpu.C = binary > 0xFF;
  cpu.V = (((a ^ m) & (a ^ binary)) & 0x80) != 0;
  set_nz(cpu, static_cast<std::uint8_t>(binary));
  if (!cpu.D) {
    cpu.A = static_cast<std::uint8_t>(binary);
    return;
  }
  // The chip adjusts the whole difference: 0x60 off when it borrowed out of the high digit,
  // 0x06 more when the low digit borrowed. Adjusting the low digit on its own and then adding
  // it in would wrap for low digits A-F (0x00 - 0x0B must give 0x8F, not 0x9F).
  const int borrow = 1 - static_cast<int>(carry);
  const int low = static_cast<int>(a & 0x0F) - static_cast<int>(m & 0x0F) - borrow;
  int difference = static_cast<int>(a) - static_cast<int>(m) - borrow;
  if (difference < 0) difference -= 0x60;
  if (low < 0) difference -= 0x06;
  cpu.A = static_cast<std::uint8_t>(difference);
  if constexpr (Rules::decimal_flags_from_decimal_result) set_nz(cpu, cpu.A);
  if constexpr (Rules::decimal_sbc_extra_cycle) cpu.cycles += 1;
}

[[gnu::always_inline]] inline void compare(Wdc65c02& cpu, std::uint8_t reg, std::uint8_t m) {
  cpu.C = reg >= m;
  set_nz(cpu, static_cast<std::uint8_t>(reg - m));
}

constexpr unsigned bit_number(Instruction instruction, Instruction first) {
  return static_cast<unsigned>(instruction) - static_cast<unsigned>(first);
}

constexpr bool in_range(Instruction instruction, Instruction first, Instruction last) {
  return instruction >= first && instruction <= last;
}

// Runs one instruction whose opcode byte has been fetched. Returns whether the operand access
// crossed a page, for the instructions whose page penalty depends on it.
template <Instruction In, ModeKind Mode, class Rules, class Bus>
[[gnu::always_inline]] inline bool run_instruction(Wdc65c02& cpu, Bus& bus) {
  using enum Instruction;
  constexpr bool value_mode = Mode != ModeKind::Relative && Mode != ModeKind::ZeroPageRelative &&
                              Mode != ModeKind::AbsoluteAddress &&
                              Mode != ModeKind::IndirectAddress &&
                              Mode != ModeKind::AbsoluteXIndexedIndirectAddress;

  if constexpr (In == NOP) {
    // The operand bytes are fetched; the address they name is never touched.
    for (unsigned i = 1; i < instruction_length(Mode); ++i) fetch_byte(cpu, bus);
    return false;
  } else if constexpr (In == LDA || In == LDX || In == LDY) {
    const auto op = make_operand<Mode, Rules>(cpu, bus);
    const std::uint8_t value = op.read();
    (In == LDA ? cpu.A : In == LDX ? cpu.X : cpu.Y) = value;
    set_nz(cpu, value);
    return op.crossed;
  } else if constexpr (In == STA || In == STX || In == STY || In == STZ) {
    const auto op = make_operand<Mode, Rules>(cpu, bus);
    op.write(In == STA ? cpu.A : In == STX ? cpu.X : In == STY ? cpu.Y : std::uint8_t{0});
    return op.crossed;
  } else if constexpr (In == AND || In == ORA || In == EOR) {
    const auto op = make_operand<Mode, Rules>(cpu, bus);
    const std::uint8_t m = op.read();
    cpu.A = static_cast<std::uint8_t>(In == AND ? (cpu.A & m) : In == ORA ? (cpu.A | m) : (cpu.A ^ m));
    set_nz(cpu, cpu.A);
    return op.crossed;
  } else if constexpr (In == ADC || In == SBC) {
    const auto op = make_operand<Mode, Rules>(cpu, bus);
    if constexpr (In == ADC) {
      add_with_carry<Rules>(cpu, op.read());
    } else {
      subtract_with_borrow<Rules>(cpu, op.read());
    }
    return op.crossed;
  } else if constexpr (In == CMP || In == CPX || In == CPY) {
    const auto op = make_operand<Mode, Rules>(cpu, bus);
    compare(cpu, In == CMP ? cpu.A : In == CPX ? cpu.X : cpu.Y, op.read());
    return op.crossed;
  } else if constexpr (In == BIT) {
    const auto op = make_operand<Mode, Rules>(cpu, bus);
    const std::uint8_t m = op.read();
    cpu.Z = (cpu.A & m) == 0;
    if constexpr (Mode != ModeKind::Immediate) {  // BIT # changes Z only
      cpu.N = (m & 0x80) != 0;
      cpu.V = (m & 0x40) != 0;
    }
    return false;  // BIT abs,X costs 4 cycles across a page too
  } else if constexpr (In == INC || In == DEC) {
    const auto op = make_operand<Mode, Rules>(cpu, bus);
    const auto result = static_cast<std::uint8_t>(op.read() + (In == INC ? 1 : -1));
    op.write(result);
    set_nz(cpu, result);
    return false;
  } else if constexpr (In == ASL || In == LSR || In == ROL || In == ROR) {
    const auto op = make_operand<Mode, Rules>(cpu, bus);
    const std::uint8_t m = op.read();
    const unsigned carry_in = cpu.C ? 1 : 0;
    std::uint8_t result;
    if constexpr (In == ASL || In == ROL) {
      result = static_cast<std::uint8_t>((m << 1) | (In == ROL ? carry_in : 0));
      cpu.C = (m & 0x80) != 0;
    } else {
      result = static_cast<std::uint8_t>((m >> 1) | (In == ROR ? carry_in << 7 : 0));
      cpu.C = (m & 0x01) != 0;
    }
    op.write(result);
    set_nz(cpu, result);
    return op.crossed;
  } else if constexpr (In == TRB || In == TSB) {
    const auto op = make_operand<Mode, Rules>(cpu, bus);
    const std::uint8_t m = op.read();
    cpu.Z = (cpu.A & m) == 0;
    op.write(static_cast<std::uint8_t>(In == TSB ? (m | cpu.A) : (m & ~cpu.A)));
    return false;
  } else if constexpr (in_range(In, RMB0, RMB7) || in_range(In, SMB0, SMB7)) {
    const auto op = make_operand<Mode, Rules>(cpu, bus);
    constexpr bool set = in_range(In, SMB0, SMB7);
    constexpr auto mask = static_cast<std::uint8_t>(1u << bit_number(In, set ? SMB0 : RMB0));
    const std::uint8_t m = op.read();
    op.write(static_cast<std::uint8_t>(set ? (m | mask) : (m & ~mask)));
    return false;
  } else if constexpr (in_range(In, BBR0, BBR7) || in_range(In, BBS0, BBS7)) {
    static_assert(Mode == ModeKind::ZeroPageRelative);
    const std::uint8_t zero_page = fetch_byte(cpu, bus);
    const auto offset = static_cast<std::int8_t>(fetch_byte(cpu, bus));
    constexpr bool branch_if_set = in_range(In, BBS0, BBS7);
    constexpr auto mask = static_cast<std::uint8_t>(1u << bit_number(In, branch_if_set ? BBS0 : BBR0));
    const bool bit_set = (read_zero_page(bus, zero_page) & mask) != 0;
    if (bit_set == branch_if_set) {
      take_branch(cpu, offset);
      cpu.cycles += 1;
    }
    return false;
  } else if constexpr (Mode == ModeKind::Relative) {
    const auto offset = static_cast<std::int8_t>(fetch_byte(cpu, bus));
    bool taken;
    if constexpr (In == BRA) {
      take_relative_branch<Rules>(cpu, offset);  // the base 3 cycles cover the taking
      return false;
    } else if constexpr (In == BCC) {
      taken = !cpu.C;
    } else if constexpr (In == BCS) {
      taken = cpu.C;
    } else if constexpr (In == BNE) {
      taken = !cpu.Z;
    } else if constexpr (In == BEQ) {
      taken = cpu.Z;
    } else if constexpr (In == BPL) {
      taken = !cpu.N;
    } else if constexpr (In == BMI) {
      taken = cpu.N;
    } else if constexpr (In == BVC) {
      taken = !cpu.V;
    } else {
      static_assert(In == BVS);
      taken = cpu.V;
    }
    if (taken) {
      take_relative_branch<Rules>(cpu, offset);
      cpu.cycles += 1;
    }
    return false;
  } else if constexpr (In == JMP) {
    cpu.PC = jump_target<Mode>(cpu, bus);
    return false;
  } else if constexpr (In == JSR) {
    const std::uint16_t target = jump_target<Mode>(cpu, bus);
    const auto return_address = static_cast<std::uint16_t>(cpu.PC - 1);
    push(cpu, bus, static_cast<std::uint8_t>(return_address >> 8));
    push(cpu, bus, static_cast<std::uint8_t>(return_address));
    cpu.PC = target;
    return false;
  } else if constexpr (In == RTS) {
    const std::uint8_t low = pull(cpu, bus);
    const std::uint8_t high = pull(cpu, bus);
    cpu.PC = static_cast<std::uint16_t>((low | (high << 8)) + 1);
    return false;
  } else if constexpr (In == RTI) {
    set_status_byte(cpu, pull(cpu, bus));
    const std::uint8_t low = pull(cpu, bus);
    const std::uint8_t high = pull(cpu, bus);
    cpu.PC = static_cast<std::uint16_t>(low | (high << 8));
    if constexpr (requires { bus.on_rti(); }) bus.on_rti();
    return false;
  } else if constexpr (In == BRK) {
    // BRK is followed by a signature byte that the return address skips. It enters through
    // the vector at 0xFFFE with I set and D clear, like an interrupt.
    const auto return_address = static_cast<std::uint16_t>(cpu.PC + 1);
    push(cpu, bus, static_cast<std::uint8_t>(return_address >> 8));
    push(cpu, bus, static_cast<std::uint8_t>(return_address));
    push(cpu, bus, pushed_status<Rules>(cpu, true));
    cpu.I = true;
    cpu.D = false;
    cpu.PC = read_word(bus, 0xFFFE);
    return false;
  } else if constexpr (In == PHA || In == PHX || In == PHY || In == PHP) {
    push(cpu, bus, In == PHA ? cpu.A : In == PHX ? cpu.X : In == PHY ? cpu.Y : pushed_status<Rules>(cpu, true));
    return false;
  } else if constexpr (In == PLA || In == PLX || In == PLY) {
    const std::uint8_t value = pull(cpu, bus);
    (In == PLA ? cpu.A : In == PLX ? cpu.X : cpu.Y) = value;
    set_nz(cpu, value);
    return false;
  } else if constexpr (In == PLP) {
    set_status_byte(cpu, pull(cpu, bus));
    return false;
  } else if constexpr (In == TAX || In == TAY || In == TXA || In == TYA || In == TSX) {
    const std::uint8_t value = In == TAX || In == TAY ? cpu.A : In == TXA ? cpu.X : In == TYA ? cpu.Y : cpu.SP;
    (In == TAX || In == TSX ? cpu.X : In == TAY ? cpu.Y : cpu.A) = value;
    set_nz(cpu, value);
    return false;
  } else if constexpr (In == TXS) {
    cpu.SP = cpu.X;
    return false;
  } else if constexpr (In == INX || In == INY || In == DEX || In == DEY) {
    std::uint8_t& reg = In == INX || In == DEX ? cpu.X : cpu.Y;
    reg = static_cast<std::uint8_t>(reg + (In == INX || In == INY ? 1 : -1));
    set_nz(cpu, reg);
    return false;
  } else if constexpr (In == CLC || In == SEC) {
    cpu.C = In == SEC;
    return false;
  } else if constexpr (In == CLD || In == SED) {
    cpu.D = In == SED;
    return false;
  } else if constexpr (In == CLI || In == SEI) {
    cpu.I = In == SEI;
    return false;
  } else if constexpr (In == CLV) {
    cpu.V = false;
    return false;
  } else if constexpr (In == WAI) {
    cpu.waiting = true;
    return false;
  } else if constexpr (In == STP) {
    // The chip stops until a reset. The core has no halted state: PC stays on the STP, so
    // every later step runs it again and the program makes no progress until the machine is
    // rebuilt or a snapshot is loaded.
    cpu.PC = static_cast<std::uint16_t>(cpu.PC - 1);
    return false;
  } else {
    static_assert(value_mode && !value_mode, "instruction without semantics");
  }
}

template <class Rules, class Bus, std::size_t Opcode>
[[gnu::always_inline]] inline void run_opcode(Wdc65c02& cpu, Bus& bus) {
  constexpr OpcodeInfo info = opcode_info(static_cast<std::uint8_t>(Opcode));
  const bool crossed = run_instruction<info.instruction, info.mode, Rules>(cpu, bus);
  cpu.cycles += info.cycles;
  if constexpr (info.page_penalty) cpu.cycles += crossed ? 1 : 0;
}

template <class Rules, class Bus, std::size_t Opcode>
void execute_opcode(Wdc65c02& cpu, Bus& bus) {
  run_opcode<Rules, Bus, Opcode>(cpu, bus);
}

// Runs the instruction whose opcode has been fetched, with every handler inlined into the
// caller: the run loops below keep the registers in a local copy, which the compiler can
// then hold in host registers from one instruction to the next instead of loading and
// storing them around a call per instruction.
// Field by field, so that the compiler keeps each register of a local copy on its own.
[[gnu::always_inline]] inline void copy_registers(Wdc65c02& to, const Wdc65c02& from) {
  to.cycles = from.cycles;
  to.C = from.C;
  to.Z = from.Z;
  to.I = from.I;
  to.D = from.D;
  to.V = from.V;
  to.N = from.N;
  to.PC = from.PC;
  to.SP = from.SP;
  to.A = from.A;
  to.X = from.X;
  to.Y = from.Y;
  to.waiting = from.waiting;
}

#define POCKLET_CPU_CASE(n) \
  case (n): run_opcode<Rules, Bus, (n)>(cpu, bus); return opcode_info(n).instruction != Instruction::WAI;
#define POCKLET_CPU_CASES4(n) \
  POCKLET_CPU_CASE(n) POCKLET_CPU_CASE((n) + 1) POCKLET_CPU_CASE((n) + 2) POCKLET_CPU_CASE((n) + 3)
#define POCKLET_CPU_CASES16(n) \
  POCKLET_CPU_CASES4(n) POCKLET_CPU_CASES4((n) + 4) POCKLET_CPU_CASES4((n) + 8) POCKLET_CPU_CASES4((n) + 12)
#define POCKLET_CPU_CASES64(n) \
  POCKLET_CPU_CASES16(n) POCKLET_CPU_CASES16((n) + 16) POCKLET_CPU_CASES16((n) + 32) POCKLET_CPU_CASES16((n) + 48)
// Answers false for WAI (the only instruction that starts the wait): as a constant of each
// case, which the compiler folds into that case's copy of the caller's loop.
template <class Rules, class Bus>
[[gnu::always_inline]] inline bool run_fetched(Wdc65c02& cpu, Bus& bus, std::uint8_t opcode) {
  switch (opcode) {
    POCKLET_CPU_CASES64(0)
    POCKLET_CPU_CASES64(64)
    POCKLET_CPU_CASES64(128)
    POCKLET_CPU_CASES64(192)
  }
  __builtin_unreachable();
}
#undef POCKLET_CPU_CASES64
#undef POCKLET_CPU_CASES16
#undef POCKLET_CPU_CASES4
#undef POCKLET_CPU_CASE

template <class Bus>
using OpcodeHandler = void (*)(Wdc65c02&, Bus&);

template <class Rules, class Bus, std::size_t... Opcodes>
constexpr std::array<OpcodeHandler<Bus>, 256> make_dispatch_table(std::index_sequence<Opcodes...>) {
  return {&execute_opcode<Rules, Bus, Opcodes>...};
}

// The 256-entry dispatch table, one per bus type and rule set.
template <class Rules, class Bus>
inline constexpr std::array<OpcodeHandler<Bus>, 256> dispatch_table =
    make_dispatch_table<Rules, Bus>(std::make_index_sequence<256>{});

}  // namespace detail

template <CpuBus Bus>
DecodedInstruction decode_instruction(Bus& bus, std::uint16_t pc) {
  const OpcodeInfo& info = opcode_info(detail::read_byte(bus, pc));
  const auto at = [pc](unsigned offset) { return static_cast<std::uint16_t>(pc + offset); };
  DecodedInstruction decoded{info.cycles, mode::Implied{}, info.instruction, info.page_penalty};
  switch (instruction_length(info.mode)) {
    case 1:
      break;
    case 2: {
      const std::uint8_t byte = detail::read_byte(bus, at(1));
      switch (info.mode) {
        case ModeKind::Immediate: decoded.mode = mode::Immediate{byte}; break;
        case ModeKind::XIndexedIndirect: decoded.mode = mode::XIndexedIndirect{byte}; break;
        case ModeKind::IndirectYIndexed: decoded.mode = mode::IndirectYIndexed{byte}; break;
        case ModeKind::Relative: decoded.mode = mode::Relative{static_cast<std::int8_t>(byte)}; break;
        case ModeKind::ZeroPage: decoded.mode = mode::ZeroPage{byte}; break;
        case ModeKind::IndirectZeroPage: decoded.mode = mode::IndirectZeroPage{byte}; break;
        case ModeKind::ZeroPageXIndexed: decoded.mode = mode::ZeroPageXIndexed{byte}; break;
        case ModeKind::ZeroPageYIndexed: decoded.mode = mode::ZeroPageYIndexed{byte}; break;
        default: break;
      }
      break;
    }
    default: {
      const std::uint8_t low = detail::read_byte(bus, at(1));
      const std::uint8_t high = detail::read_byte(bus, at(2));
      const auto word = static_cast<std::uint16_t>(low | (high << 8));
      switch (info.mode) {
        case ModeKind::Absolute: decoded.mode = mode::Absolute{word}; break;
        case ModeKind::AbsoluteXIndexed: decoded.mode = mode::AbsoluteXIndexed{word}; break;
        case ModeKind::AbsoluteYIndexed: decoded.mode = mode::AbsoluteYIndexed{word}; break;
        case ModeKind::AbsoluteXIndexedIndirect: decoded.mode = mode::AbsoluteXIndexedIndirect{word}; break;
        case ModeKind::Indirect: decoded.mode = mode::Indirect{word}; break;
        case ModeKind::ZeroPageRelative:
          decoded.mode = mode::ZeroPageRelative{low, static_cast<std::int8_t>(high)};
          break;
        case ModeKind::AbsoluteAddress: decoded.mode = mode::AbsoluteAddress{word}; break;
        case ModeKind::IndirectAddress: decoded.mode = mode::IndirectAddress{word}; break;
        case ModeKind::AbsoluteXIndexedIndirectAddress:
          decoded.mode = mode::AbsoluteXIndexedIndirectAddress{word};
          break;
        default: break;
      }
      break;
    }
  }
  return decoded;
}

template <CpuRules Rules, CpuBus Bus>
inline std::uint32_t step(Wdc65c02& cpu, Bus& bus) {
  const std::uint64_t before = cpu.cycles;
  if (cpu.waiting) {
    cpu.cycles += 1;
    return 1;
  }
  const std::uint8_t opcode = detail::fetch_byte(cpu, bus);
  detail::dispatch_table<Rules, Bus>[opcode](cpu, bus);
  return static_cast<std::uint32_t>(cpu.cycles - before);
}

template <CpuRules Rules, CpuBus Bus>
void run_until(Wdc65c02& cpu, Bus& bus, std::uint64_t cycle_limit) {
  Wdc65c02 r;  // the registers live here until the loop ends
  detail::copy_registers(r, cpu);
  if (!r.waiting) {
    while (r.cycles < cycle_limit) {
      if constexpr (detail::WatchesCycleCounter<Bus>) cpu.cycles = r.cycles;
      if (!detail::run_fetched<Rules>(r, bus, detail::fetch_byte(r, bus))) break;
    }
  }
  // One cycle per step until the limit, as step would count.
  if (r.waiting && r.cycles < cycle_limit) r.cycles = cycle_limit;
  detail::copy_registers(cpu, r);
}

template <CpuRules Rules, CpuBus Bus, class Limit>
std::uint64_t run_row(Wdc65c02& cpu, Bus& bus, Limit limit) {
  if (cpu.waiting) {
    cpu.cycles += 1;
    return cpu.cycles - 1;
  }
  Wdc65c02 r;
  detail::copy_registers(r, cpu);
  std::uint64_t start;
  if constexpr (detail::OffersFetchWindow<Bus>) {
    detail::WindowedBus<Bus> windowed{bus};
    do {
      start = r.cycles;
      cpu.cycles = start;
      if (!detail::run_fetched<Rules>(r, windowed, detail::fetch_opcode(r, windowed))) break;
    } while (r.cycles < limit(bus));
  } else {
    do {
      start = r.cycles;
      cpu.cycles = start;
      if (!detail::run_fetched<Rules>(r, bus, detail::fetch_byte(r, bus))) break;
    } while (r.cycles < limit(bus));
  }
  detail::copy_registers(cpu, r);
  return start;
}

template <CpuRules Rules, CpuBus Bus>
void enter_interrupt(Wdc65c02& cpu, Bus& bus, std::uint16_t vector_address) {
  detail::push(cpu, bus, static_cast<std::uint8_t>(cpu.PC >> 8));
  detail::push(cpu, bus, static_cast<std::uint8_t>(cpu.PC));
  detail::push(cpu, bus, pushed_status<Rules>(cpu, false));
  if constexpr (Rules::interrupt_entry_sets_i_clears_d) {
    cpu.I = true;
    cpu.D = false;
  }
  cpu.PC = detail::read_word(bus, vector_address);
}

}  // namespace core::cpu
