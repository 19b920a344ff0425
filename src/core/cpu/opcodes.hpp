// The 65C02 instruction set as one 256-entry table: for every opcode byte its instruction kind,
// addressing mode, base cycle count and whether an index crossing a page costs one more cycle.
// Both the decoder and the executing core read this table, so they cannot disagree.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

namespace core::cpu {

// The 98 instruction kinds, numbered in alphabetical order of their mnemonics (snapshots and
// debug output rely on the numbers staying put).
enum class Instruction : std::uint8_t {
  ADC, AND, ASL,
  BBR0, BBR1, BBR2, BBR3, BBR4, BBR5, BBR6, BBR7,
  BBS0, BBS1, BBS2, BBS3, BBS4, BBS5, BBS6, BBS7,
  BCC, BCS, BEQ, BIT, BMI, BNE, BPL, BRA, BRK, BVC, BVS,
  CLC, CLD, CLI, CLV, CMP, CPX, CPY,
  DEC, DEX, DEY, EOR, INC, INX, INY, JMP, JSR, LDA, LDX, LDY, LSR, NOP, ORA,
  PHA, PHP, PHX, PHY, PLA, PLP, PLX, PLY,
  RMB0, RMB1, RMB2, RMB3, RMB4, RMB5, RMB6, RMB7,
  ROL, ROR, RTI, RTS, SBC, SEC, SED, SEI,
  SMB0, SMB1, SMB2, SMB3, SMB4, SMB5, SMB6, SMB7,
  STA, STP, STX, STY, STZ, TAX, TAY, TRB, TSB, TSX, TXA, TXS, TYA, WAI,
};
inline constexpr std::size_t instruction_count = 98;

// Upper-case mnemonic, e.g. "LDA", "BBR3".
std::string_view mnemonic(Instruction instruction);

// The 18 addressing modes; the numbering is the index of the matching `AddressingMode` case.
enum class ModeKind : std::uint8_t {
  Absolute,
  AbsoluteXIndexed,
  AbsoluteYIndexed,
  AbsoluteXIndexedIndirect,  // no opcode uses it
  Immediate,
  Indirect,                  // no opcode uses it
  XIndexedIndirect,
  IndirectYIndexed,
  Relative,
  ZeroPage,
  IndirectZeroPage,
  ZeroPageXIndexed,
  ZeroPageYIndexed,
  ZeroPageRelative,
  Implied,  // also the accumulator forms of ASL, LSR, ROL, ROR, INC, DEC
  AbsoluteAddress,
  IndirectAddress,
  AbsoluteXIndexedIndirectAddress,
};

// Instruction length in bytes, opcode included.
constexpr std::uint8_t instruction_length(ModeKind mode) {
  switch (mode) {
    case ModeKind::Implied:
      return 1;
    case ModeKind::Immediate:
    case ModeKind::XIndexedIndirect:
    case ModeKind::IndirectYIndexed:
    case ModeKind::Relative:
    case ModeKind::ZeroPage:
    case ModeKind::IndirectZeroPage:
    case ModeKind::ZeroPageXIndexed:
    case ModeKind::ZeroPageYIndexed:
      return 2;
    default:
      return 3;
  }
}

// One case per `ModeKind`, carrying the operand bytes of the instruction.
namespace mode {
struct Absolute { std::uint16_t address; };
struct AbsoluteXIndexed { std::uint16_t base; };
struct AbsoluteYIndexed { std::uint16_t base; };
struct AbsoluteXIndexedIndirect { std::uint16_t value; };
struct Immediate { std::uint8_t value; };
struct Indirect { std::uint16_t value; };
struct XIndexedIndirect { std::uint8_t zero_page; };
struct IndirectYIndexed { std::uint8_t zero_page; };
struct Relative { std::int8_t offset; };
struct ZeroPage { std::uint8_t address; };
struct IndirectZeroPage { std::uint8_t zero_page; };
struct ZeroPageXIndexed { std::uint8_t base; };
struct ZeroPageYIndexed { std::uint8_t base; };
struct ZeroPageRelative { std::uint8_t zero_page; std::int8_t offset; };
struct Implied {};
struct AbsoluteAddress { std::uint16_t target; };
struct IndirectAddress { std::uint16_t pointer; };
struct AbsoluteXIndexedIndirectAddress { std::uint16_t pointer_base; };
}  // namespace mode

using AddressingMode = std::variant<
    mode::Absolute, mode::AbsoluteXIndexed, mode::AbsoluteYIndexed, mode::AbsoluteXIndexedIndirect,
    mode::Immediate, mode::Indirect, mode::XIndexedIndirect, mode::IndirectYIndexed, mode::Relative,
    mode::ZeroPage, mode::IndirectZeroPage, mode::ZeroPageXIndexed, mode::ZeroPageYIndexed,
    mode::ZeroPageRelative, mode::Implied, mode::AbsoluteAddress, mode::IndirectAddress,
    mode::AbsoluteXIndexedIndirectAddress>;

constexpr ModeKind mode_kind(const AddressingMode& mode) {
  return static_cast<ModeKind>(mode.index());
}

// One row of the opcode table.
struct OpcodeInfo {
  Instruction instruction;
  ModeKind mode;
  std::uint8_t cycles;  // base cycle count
  bool page_penalty;    // one more cycle when the instruction reports a page crossing
};

namespace detail {
using I = Instruction;
using M = ModeKind;
// Opcodes the WDC 65C02 leaves unassigned are NOPs of the listed length and cycles.
inline constexpr std::array<OpcodeInfo, 256> opcode_table_rows{{
    {I::BRK, M::Implied, 7, false},  // 0x00
    {I::ORA, M::XIndexedIndirect, 6, false},  // 0x01
    {I::NOP, M::Immediate, 2, false},  // 0x02
    {I::NOP, M::Implied, 1, false},  // 0x03
    {I::TSB, M::ZeroPage, 5, false},  // 0x04
    {I::ORA, M::ZeroPage, 3, false},  // 0x05
    {I::ASL, M::ZeroPage, 5, false},  // 0x06
    {I::RMB0, M::ZeroPage, 5, false},  // 0x07
    {I::PHP, M::Implied, 3, false},  // 0x08
    {I::ORA, M::Immediate, 2, false},  // 0x09
    {I::ASL, M::Implied, 2, false},  // 0x0A
    {I::NOP, M::Implied, 1, false},  // 0x0B
    {I::TSB, M::Absolute, 6, false},  // 0x0C
    {I::ORA, M::Absolute, 4, false},  // 0x0D
    {I::ASL, M::Absolute, 6, false},  // 0x0E
    {I::BBR0, M::ZeroPageRelative, 5, false},  // 0x0F
    {I::BPL, M::Relative, 2, true},  // 0x10
    {I::ORA, M::IndirectYIndexed, 5, true},  // 0x11
    {I::ORA, M::IndirectZeroPage, 5, false},  // 0x12
    {I::NOP, M::Implied, 1, false},  // 0x13
    {I::TRB, M::ZeroPage, 5, false},  // 0x14
    {I::ORA, M::ZeroPageXIndexed, 4, false},  // 0x15
    {I::ASL, M::ZeroPageXIndexed, 6, false},  // 0x16
    {I::RMB1, M::ZeroPage, 5, false},  // 0x17
    {I::CLC, M::Implied, 2, false},  // 0x18
    {I::ORA, M::AbsoluteYIndexed, 4, true},  // 0x19
    {I::INC, M::Implied, 2, false},  // 0x1A
    {I::NOP, M::Implied, 1, false},  // 0x1B
    {I::TRB, M::Absolute, 6, false},  // 0x1C
    {I::ORA, M::AbsoluteXIndexed, 4, true},  // 0x1D
    {I::ASL, M::AbsoluteXIndexed, 6, true},  // 0x1E
    {I::BBR1, M::ZeroPageRelative, 5, false},  // 0x1F
    {I::JSR, M::AbsoluteAddress, 6, false},  // 0x20
    {I::AND, M::XIndexedIndirect, 6, false},  // 0x21
    {I::NOP, M::Immediate, 2, false},  // 0x22
    {I::NOP, M::Implied, 1, false},  // 0x23
    {I::BIT, M::ZeroPage, 3, false},  // 0x24
    {I::AND, M::ZeroPage, 3, false},  // 0x25
    {I::ROL, M::ZeroPage, 5, false},  // 0x26
    {I::RMB2, M::ZeroPage, 5, false},  // 0x27
    {I::PLP, M::Implied, 4, false},  // 0x28
    {I::AND, M::Immediate, 2, false},  // 0x29
    {I::ROL, M::Implied, 2, false},  // 0x2A
    {I::NOP, M::Implied, 1, false},  // 0x2B
    {I::BIT, M::Absolute, 4, false},  // 0x2C
    {I::AND, M::Absolute, 4, false},  // 0x2D
    {I::ROL, M::Absolute, 6, false},  // 0x2E
    {I::BBR2, M::ZeroPageRelative, 5, false},  // 0x2F
    {I::BMI, M::Relative, 2, true},  // 0x30
    {I::AND, M::IndirectYIndexed, 5, true},  // 0x31
    {I::AND, M::IndirectZeroPage, 5, false},  // 0x32
    {I::NOP, M::Implied, 1, false},  // 0x33
    {I::BIT, M::ZeroPageXIndexed, 4, false},  // 0x34
    {I::AND, M::ZeroPageXIndexed, 4, false},  // 0x35
    {I::ROL, M::ZeroPageXIndexed, 6, false},  // 0x36
    {I::RMB3, M::ZeroPage, 5, false},  // 0x37
    {I::SEC, M::Implied, 2, false},  // 0x38
    {I::AND, M::AbsoluteYIndexed, 4, true},  // 0x39
    {I::DEC, M::Implied, 2, false},  // 0x3A
    {I::NOP, M::Implied, 1, false},  // 0x3B
    {I::BIT, M::AbsoluteXIndexed, 4, false},  // 0x3C
    {I::AND, M::AbsoluteXIndexed, 4, true},  // 0x3D
    {I::ROL, M::AbsoluteXIndexed, 6, true},  // 0x3E
    {I::BBR3, M::ZeroPageRelative, 5, false},  // 0x3F
    {I::RTI, M::Implied, 6, false},  // 0x40
    {I::EOR, M::XIndexedIndirect, 6, false},  // 0x41
    {I::NOP, M::Immediate, 2, false},  // 0x42
    {I::NOP, M::Implied, 1, false},  // 0x43
    {I::NOP, M::ZeroPage, 3, false},  // 0x44
    {I::EOR, M::ZeroPage, 3, false},  // 0x45
    {I::LSR, M::ZeroPage, 5, false},  // 0x46
    {I::RMB4, M::ZeroPage, 5, false},  // 0x47
    {I::PHA, M::Implied, 3, false},  // 0x48
    {I::EOR, M::Immediate, 2, false},  // 0x49
    {I::LSR, M::Implied, 2, false},  // 0x4A
    {I::NOP, M::Implied, 1, false},  // 0x4B
    {I::JMP, M::AbsoluteAddress, 3, false},  // 0x4C
    {I::EOR, M::Absolute, 4, false},  // 0x4D
    {I::LSR, M::Absolute, 6, false},  // 0x4E
    {I::BBR4, M::ZeroPageRelative, 5, false},  // 0x4F
    {I::BVC, M::Relative, 2, true},  // 0x50
    {I::EOR, M::IndirectYIndexed, 5, true},  // 0x51
    {I::EOR, M::IndirectZeroPage, 5, false},  // 0x52
    {I::NOP, M::Implied, 1, false},  // 0x53
    {I::NOP, M::ZeroPageXIndexed, 4, false},  // 0x54
    {I::EOR, M::ZeroPageXIndexed, 4, false},  // 0x55
    {I::LSR, M::ZeroPageXIndexed, 6, false},  // 0x56
    {I::RMB5, M::ZeroPage, 5, false},  // 0x57
    {I::CLI, M::Implied, 2, false},  // 0x58
    {I::EOR, M::AbsoluteYIndexed, 4, true},  // 0x59
    {I::PHY, M::Implied, 3, false},  // 0x5A
    {I::NOP, M::Implied, 1, false},  // 0x5B
    {I::NOP, M::Absolute, 8, false},  // 0x5C
    {I::EOR, M::AbsoluteXIndexed, 4, true},  // 0x5D
    {I::LSR, M::AbsoluteXIndexed, 6, true},  // 0x5E
    {I::BBR5, M::ZeroPageRelative, 5, false},  // 0x5F
    {I::RTS, M::Implied, 6, false},  // 0x60
    {I::ADC, M::XIndexedIndirect, 6, false},  // 0x61
    {I::NOP, M::Immediate, 2, false},  // 0x62
    {I::NOP, M::Implied, 1, false},  // 0x63
    {I::STZ, M::ZeroPage, 3, false},  // 0x64
    {I::ADC, M::ZeroPage, 3, false},  // 0x65
    {I::ROR, M::ZeroPage, 5, false},  // 0x66
    {I::RMB6, M::ZeroPage, 5, false},  // 0x67
    {I::PLA, M::Implied, 4, false},  // 0x68
    {I::ADC, M::Immediate, 2, false},  // 0x69
    {I::ROR, M::Implied, 2, false},  // 0x6A
    {I::NOP, M::Implied, 1, false},  // 0x6B
    {I::JMP, M::IndirectAddress, 6, false},  // 0x6C
    {I::ADC, M::Absolute, 4, false},  // 0x6D
    {I::ROR, M::Absolute, 6, false},  // 0x6E
    {I::BBR6, M::ZeroPageRelative, 5, false},  // 0x6F
    {I::BVS, M::Relative, 2, true},  // 0x70
    {I::ADC, M::IndirectYIndexed, 5, true},  // 0x71
    {I::ADC, M::IndirectZeroPage, 5, false},  // 0x72
    {I::NOP, M::Implied, 1, false},  // 0x73
    {I::STZ, M::ZeroPageXIndexed, 4, false},  // 0x74
    {I::ADC, M::ZeroPageXIndexed, 4, false},  // 0x75
    {I::ROR, M::ZeroPageXIndexed, 6, false},  // 0x76
    {I::RMB7, M::ZeroPage, 5, false},  // 0x77
    {I::SEI, M::Implied, 2, false},  // 0x78
    {I::ADC, M::AbsoluteYIndexed, 4, true},  // 0x79
    {I::PLY, M::Implied, 4, false},  // 0x7A
    {I::NOP, M::Implied, 1, false},  // 0x7B
    {I::JMP, M::AbsoluteXIndexedIndirectAddress, 6, false},  // 0x7C
    {I::ADC, M::AbsoluteXIndexed, 4, true},  // 0x7D
    {I::ROR, M::AbsoluteXIndexed, 6, true},  // 0x7E
    {I::BBR7, M::ZeroPageRelative, 5, false},  // 0x7F
    {I::BRA, M::Relative, 3, true},  // 0x80
    {I::STA, M::XIndexedIndirect, 6, false},  // 0x81
    {I::NOP, M::Immediate, 2, false},  // 0x82
    {I::NOP, M::Implied, 1, false},  // 0x83
    {I::STY, M::ZeroPage, 3, false},  // 0x84
    {I::STA, M::ZeroPage, 3, false},  // 0x85
    {I::STX, M::ZeroPage, 3, false},  // 0x86
    {I::SMB0, M::ZeroPage, 5, false},  // 0x87
    {I::DEY, M::Implied, 2, false},  // 0x88
    {I::BIT, M::Immediate, 2, false},  // 0x89
    {I::TXA, M::Implied, 2, false},  // 0x8A
    {I::NOP, M::Implied, 1, false},  // 0x8B
    {I::STY, M::Absolute, 4, false},  // 0x8C
    {I::STA, M::Absolute, 4, false},  // 0x8D
    {I::STX, M::Absolute, 4, false},  // 0x8E
    {I::BBS0, M::ZeroPageRelative, 5, false},  // 0x8F
    {I::BCC, M::Relative, 2, true},  // 0x90
    {I::STA, M::IndirectYIndexed, 6, false},  // 0x91
    {I::STA, M::IndirectZeroPage, 5, false},  // 0x92
    {I::NOP, M::Implied, 1, false},  // 0x93
    {I::STY, M::ZeroPageXIndexed, 4, false},  // 0x94
    {I::STA, M::ZeroPageXIndexed, 4, false},  // 0x95
    {I::STX, M::ZeroPageYIndexed, 4, false},  // 0x96
    {I::SMB1, M::ZeroPage, 5, false},  // 0x97
    {I::TYA, M::Implied, 2, false},  // 0x98
    {I::STA, M::AbsoluteYIndexed, 5, false},  // 0x99
    {I::TXS, M::Implied, 2, false},  // 0x9A
    {I::NOP, M::Implied, 1, false},  // 0x9B
    {I::STZ, M::Absolute, 4, false},  // 0x9C
    {I::STA, M::AbsoluteXIndexed, 5, false},  // 0x9D
    {I::STZ, M::AbsoluteXIndexed, 5, false},  // 0x9E
    {I::BBS1, M::ZeroPageRelative, 5, false},  // 0x9F
    {I::LDY, M::Immediate, 2, false},  // 0xA0
    {I::LDA, M::XIndexedIndirect, 6, false},  // 0xA1
    {I::LDX, M::Immediate, 2, false},  // 0xA2
    {I::NOP, M::Implied, 1, false},  // 0xA3
    {I::LDY, M::ZeroPage, 3, false},  // 0xA4
    {I::LDA, M::ZeroPage, 3, false},  // 0xA5
    {I::LDX, M::ZeroPage, 3, false},  // 0xA6
    {I::SMB2, M::ZeroPage, 5, false},  // 0xA7
    {I::TAY, M::Implied, 2, false},  // 0xA8
    {I::LDA, M::Immediate, 2, false},  // 0xA9
    {I::TAX, M::Implied, 2, false},  // 0xAA
    {I::NOP, M::Implied, 1, false},  // 0xAB
    {I::LDY, M::Absolute, 4, false},  // 0xAC
    {I::LDA, M::Absolute, 4, false},  // 0xAD
    {I::LDX, M::Absolute, 4, false},  // 0xAE
    {I::BBS2, M::ZeroPageRelative, 5, false},  // 0xAF
    {I::BCS, M::Relative, 2, true},  // 0xB0
    {I::LDA, M::IndirectYIndexed, 5, true},  // 0xB1
    {I::LDA, M::IndirectZeroPage, 5, false},  // 0xB2
    {I::NOP, M::Implied, 1, false},  // 0xB3
    {I::LDY, M::ZeroPageXIndexed, 4, false},  // 0xB4
    {I::LDA, M::ZeroPageXIndexed, 4, false},  // 0xB5
    {I::LDX, M::ZeroPageYIndexed, 4, false},  // 0xB6
    {I::SMB3, M::ZeroPage, 5, false},  // 0xB7
    {I::CLV, M::Implied, 2, false},  // 0xB8
    {I::LDA, M::AbsoluteYIndexed, 4, true},  // 0xB9
    {I::TSX, M::Implied, 2, false},  // 0xBA
    {I::NOP, M::Implied, 1, false},  // 0xBB
    {I::LDY, M::AbsoluteXIndexed, 4, true},  // 0xBC
    {I::LDA, M::AbsoluteXIndexed, 4, true},  // 0xBD
    {I::LDX, M::AbsoluteYIndexed, 4, true},  // 0xBE
    {I::BBS3, M::ZeroPageRelative, 5, false},  // 0xBF
    {I::CPY, M::Immediate, 2, false},  // 0xC0
    {I::CMP, M::XIndexedIndirect, 6, false},  // 0xC1
    {I::NOP, M::Immediate, 2, false},  // 0xC2
    {I::NOP, M::Implied, 1, false},  // 0xC3
    {I::CPY, M::ZeroPage, 3, false},  // 0xC4
    {I::CMP, M::ZeroPage, 3, false},  // 0xC5
    {I::DEC, M::ZeroPage, 5, false},  // 0xC6
    {I::SMB4, M::ZeroPage, 5, false},  // 0xC7
    {I::INY, M::Implied, 2, false},  // 0xC8
    {I::CMP, M::Immediate, 2, false},  // 0xC9
    {I::DEX, M::Implied, 2, false},  // 0xCA
    {I::WAI, M::Implied, 3, false},  // 0xCB
    {I::CPY, M::Absolute, 4, false},  // 0xCC
    {I::CMP, M::Absolute, 4, false},  // 0xCD
    {I::DEC, M::Absolute, 6, false},  // 0xCE
    {I::BBS4, M::ZeroPageRelative, 5, false},  // 0xCF
    {I::BNE, M::Relative, 2, true},  // 0xD0
    {I::CMP, M::IndirectYIndexed, 5, true},  // 0xD1
    {I::CMP, M::IndirectZeroPage, 5, false},  // 0xD2
    {I::NOP, M::Implied, 1, false},  // 0xD3
    {I::NOP, M::ZeroPageXIndexed, 4, false},  // 0xD4
    {I::CMP, M::ZeroPageXIndexed, 4, false},  // 0xD5
    {I::DEC, M::ZeroPageXIndexed, 6, false},  // 0xD6
    {I::SMB5, M::ZeroPage, 5, false},  // 0xD7
    {I::CLD, M::Implied, 2, false},  // 0xD8
    {I::CMP, M::AbsoluteYIndexed, 4, true},  // 0xD9
    {I::PHX, M::Implied, 3, false},  // 0xDA
    {I::STP, M::Implied, 3, false},  // 0xDB
    {I::NOP, M::Absolute, 4, false},  // 0xDC
    {I::CMP, M::AbsoluteXIndexed, 4, true},  // 0xDD
    {I::DEC, M::AbsoluteXIndexed, 7, false},  // 0xDE
    {I::BBS5, M::ZeroPageRelative, 5, false},  // 0xDF
    {I::CPX, M::Immediate, 2, false},  // 0xE0
    {I::SBC, M::XIndexedIndirect, 6, false},  // 0xE1
    {I::NOP, M::Immediate, 2, false},  // 0xE2
    {I::NOP, M::Implied, 1, false},  // 0xE3
    {I::CPX, M::ZeroPage, 3, false},  // 0xE4
    {I::SBC, M::ZeroPage, 3, false},  // 0xE5
    {I::INC, M::ZeroPage, 5, false},  // 0xE6
    {I::SMB6, M::ZeroPage, 5, false},  // 0xE7
    {I::INX, M::Implied, 2, false},  // 0xE8
    {I::SBC, M::Immediate, 2, false},  // 0xE9
    {I::NOP, M::Implied, 2, false},  // 0xEA
    {I::NOP, M::Implied, 1, false},  // 0xEB
    {I::CPX, M::Absolute, 4, false},  // 0xEC
    {I::SBC, M::Absolute, 4, false},  // 0xED
    {I::INC, M::Absolute, 6, false},  // 0xEE
    {I::BBS6, M::ZeroPageRelative, 5, false},  // 0xEF
    {I::BEQ, M::Relative, 2, true},  // 0xF0
    {I::SBC, M::IndirectYIndexed, 5, true},  // 0xF1
    {I::SBC, M::IndirectZeroPage, 5, false},  // 0xF2
    {I::NOP, M::Implied, 1, false},  // 0xF3
    {I::NOP, M::ZeroPageXIndexed, 4, false},  // 0xF4
    {I::SBC, M::ZeroPageXIndexed, 4, false},  // 0xF5
    {I::INC, M::ZeroPageXIndexed, 6, false},  // 0xF6
    {I::SMB7, M::ZeroPage, 5, false},  // 0xF7
    {I::SED, M::Implied, 2, false},  // 0xF8
    {I::SBC, M::AbsoluteYIndexed, 4, true},  // 0xF9
    {I::PLX, M::Implied, 4, false},  // 0xFA
    {I::NOP, M::Implied, 1, false},  // 0xFB
    {I::NOP, M::Absolute, 4, false},  // 0xFC
    {I::SBC, M::AbsoluteXIndexed, 4, true},  // 0xFD
    {I::INC, M::AbsoluteXIndexed, 7, false},  // 0xFE
    {I::BBS7, M::ZeroPageRelative, 5, false},  // 0xFF
}};
}  // namespace detail

constexpr const std::array<OpcodeInfo, 256>& opcode_table() { return detail::opcode_table_rows; }
constexpr const OpcodeInfo& opcode_info(std::uint8_t opcode) { return detail::opcode_table_rows[opcode]; }

// The result of decoding one instruction.
struct DecodedInstruction {
  std::uint64_t cycles;  // base cycle count
  AddressingMode mode;
  Instruction instruction;
  bool page_penalty;
};

}  // namespace core::cpu
