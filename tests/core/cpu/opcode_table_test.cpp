// Every opcode of the 65C02: what the decoder makes of it and what running it costs.
#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/cpu/wdc65c02.hpp"
#include "flat_bus.hpp"

namespace {

using namespace core::cpu;
using core::cpu::testing::FlatBus;

// Checks the 65C02 decoder and the cost of execution against a hand-readable table with one row
// per opcode. The first test decodes each row's opcode and compares mnemonic, mode, length, cycles
// and penalty flag, with small helpers turning the mode text and the decoded operand into
// comparable values. The running tests then execute the same rows from a prepared machine state:
// one takes the non-branches with and without a page crossing, the other the branches with flags
// clear and set. A further test pins the numbering of the instruction enum.
struct Row {
  std::uint8_t opcode;
  std::string_view mnemonic;
  std::string_view mode;  // abbreviation as in the data sheet's opcode matrix
  // Counts the opcode byte too, so 1 means no operand. BRK is listed as 1 although its pushed
  // return address skips a second byte.
  std::uint8_t length;
  // Base cost: without a page crossing, and for a conditional branch when it is not taken. BRA's 3
  // already includes its jump.
  std::uint8_t cycles;
  // What the decoder reports, not always what is charged. For indexed modes a crossing costs one
  // cycle more; the relative branches carry the flag as well, yet running them under the
  // handheld's rules adds nothing for the page.
  bool page_penalty;
};

// Unassigned opcodes are NOPs of their listed size and cycles.
constexpr std::array<Row, 256> rows{{
    {0x00, "BRK", "imp", 1, 7, false},
    {0x01, "ORA", "(zp,X)", 2, 6, false},
    {0x02, "NOP", "#", 2, 2, false},
    {0x03, "NOP", "imp", 1, 1, false},
    {0x04, "TSB", "zp", 2, 5, false},
    {0x05, "ORA", "zp", 2, 3, false},
    {0x06, "ASL", "zp", 2, 5, false},
    {0x07, "RMB0", "zp", 2, 5, false},
    {0x08, "PHP", "imp", 1, 3, false},
    {0x09, "ORA", "#", 2, 2, false},
    {0x0A, "ASL", "imp", 1, 2, false},
    {0x0B, "NOP", "imp", 1, 1, false},
    {0x0C, "TSB", "abs", 3, 6, false},
    {0x0D, "ORA", "abs", 3, 4, false},
    {0x0E, "ASL", "abs", 3, 6, false},
    {0x0F, "BBR0", "zp,rel", 3, 5, false},
    {0x10, "BPL", "rel", 2, 2, true},
    {0x11, "ORA", "(zp),Y", 2, 5, true},
    {0x12, "ORA", "(zp)", 2, 5, false},
    {0x13, "NOP", "imp", 1, 1, false},
    {0x14, "TRB", "zp", 2, 5, false},
    {0x15, "ORA", "zp,X", 2, 4, false},
    {0x16, "ASL", "zp,X", 2, 6, false},
    {0x17, "RMB1", "zp", 2, 5, false},
    {0x18, "CLC", "imp", 1, 2, false},
    {0x19, "ORA", "abs,Y", 3, 4, true},
    {0x1A, "INC", "imp", 1, 2, false},
    {0x1B, "NOP", "imp", 1, 1, false},
    {0x1C, "TRB", "abs", 3, 6, false},
    {0x1D, "ORA", "abs,X", 3, 4, true},
    {0x1E, "ASL", "abs,X", 3, 6, true},
    {0x1F, "BBR1", "zp,rel", 3, 5, false},
    {0x20, "JSR", "a", 3, 6, false},
    {0x21, "AND", "(zp,X)", 2, 6, false},
    {0x22, "NOP", "#", 2, 2, false},
    {0x23, "NOP", "imp", 1, 1, false},
    {0x24, "BIT", "zp", 2, 3, false},
    {0x25, "AND", "zp", 2, 3, false},
    {0x26, "ROL", "zp", 2, 5, false},
    {0x27, "RMB2", "zp", 2, 5, false},
    {0x28, "PLP", "imp", 1, 4, false},
    {0x29, "AND", "#", 2, 2, false},
    {0x2A, "ROL", "imp", 1, 2, false},
    {0x2B, "NOP", "imp", 1, 1, false},
    {0x2C, "BIT", "abs", 3, 4, false},
    {0x2D, "AND", "abs", 3, 4, false},
    {0x2E, "ROL", "abs", 3, 6, false},
    {0x2F, "BBR2", "zp,rel", 3, 5, false},
    {0x30, "BMI", "rel", 2, 2, true},
    {0x31, "AND", "(zp),Y", 2, 5, true},
    {0x32, "AND", "(zp)", 2, 5, false},
    {0x33, "NOP", "imp", 1, 1, false},
    {0x34, "BIT", "zp,X", 2, 4, false},
    {0x35, "AND", "zp,X", 2, 4, false},
    {0x36, "ROL", "zp,X", 2, 6, false},
    {0x37, "RMB3", "zp", 2, 5, false},
    {0x38, "SEC", "imp", 1, 2, false},
    {0x39, "AND", "abs,Y", 3, 4, true},
    {0x3A, "DEC", "imp", 1, 2, false},
    {0x3B, "NOP", "imp", 1, 1, false},
    {0x3C, "BIT", "abs,X", 3, 4, false},
    {0x3D, "AND", "abs,X", 3, 4, true},
    {0x3E, "ROL", "abs,X", 3, 6, true},
    {0x3F, "BBR3", "zp,rel", 3, 5, false},
    {0x40, "RTI", "imp", 1, 6, false},
    {0x41, "EOR", "(zp,X)", 2, 6, false},
    {0x42, "NOP", "#", 2, 2, false},
    {0x43, "NOP", "imp", 1, 1, false},
    {0x44, "NOP", "zp", 2, 3, false},
    {0x45, "EOR", "zp", 2, 3, false},
    {0x46, "LSR", "zp", 2, 5, false},
    {0x47, "RMB4", "zp", 2, 5, false},
    {0x48, "PHA", "imp", 1, 3, false},
    {0x49, "EOR", "#", 2, 2, false},
    {0x4A, "LSR", "imp", 1, 2, false},
    {0x4B, "NOP", "imp", 1, 1, false},
    {0x4C, "JMP", "a", 3, 3, false},
    {0x4D, "EOR", "abs", 3, 4, false},
    {0x4E, "LSR", "abs", 3, 6, false},
    {0x4F, "BBR4", "zp,rel", 3, 5, false},
    {0x50, "BVC", "rel", 2, 2, true},
    {0x51, "EOR", "(zp),Y", 2, 5, true},
    {0x52, "EOR", "(zp)", 2, 5, false},
    {0x53, "NOP", "imp", 1, 1, false},
    {0x54, "NOP", "zp,X", 2, 4, false},
    {0x55, "EOR", "zp,X", 2, 4, false},
    {0x56, "LSR", "zp,X", 2, 6, false},
    {0x57, "RMB5", "zp", 2, 5, false},
    {0x58, "CLI", "imp", 1, 2, false},
    {0x59, "EOR", "abs,Y", 3, 4, true},
    {0x5A, "PHY", "imp", 1, 3, false},
    {0x5B, "NOP", "imp", 1, 1, false},
    {0x5C, "NOP", "abs", 3, 8, false},
    {0x5D, "EOR", "abs,X", 3, 4, true},
    {0x5E, "LSR", "abs,X", 3, 6, true},
    {0x5F, "BBR5", "zp,rel", 3, 5, false},
    {0x60, "RTS", "imp", 1, 6, false},
    {0x61, "ADC", "(zp,X)", 2, 6, false},
    {0x62, "NOP", "#", 2, 2, false},
    {0x63, "NOP", "imp", 1, 1, false},
    {0x64, "STZ", "zp", 2, 3, false},
    {0x65, "ADC", "zp", 2, 3, false},
    {0x66, "ROR", "zp", 2, 5, false},
    {0x67, "RMB6", "zp", 2, 5, false},
    {0x68, "PLA", "imp", 1, 4, false},
    {0x69, "ADC", "#", 2, 2, false},
    {0x6A, "ROR", "imp", 1, 2, false},
    {0x6B, "NOP", "imp", 1, 1, false},
    {0x6C, "JMP", "(a)", 3, 6, false},
    {0x6D, "ADC", "abs", 3, 4, false},
    {0x6E, "ROR", "abs", 3, 6, false},
    {0x6F, "BBR6", "zp,rel", 3, 5, false},
    {0x70, "BVS", "rel", 2, 2, true},
    {0x71, "ADC", "(zp),Y", 2, 5, true},
    {0x72, "ADC", "(zp)", 2, 5, false},
    {0x73, "NOP", "imp", 1, 1, false},
    {0x74, "STZ", "zp,X", 2, 4, false},
    {0x75, "ADC", "zp,X", 2, 4, false},
    {0x76, "ROR", "zp,X", 2, 6, false},
    {0x77, "RMB7", "zp", 2, 5, false},
    {0x78, "SEI", "imp", 1, 2, false},
    {0x79, "ADC", "abs,Y", 3, 4, true},
    {0x7A, "PLY", "imp", 1, 4, false},
    {0x7B, "NOP", "imp", 1, 1, false},
    {0x7C, "JMP", "(a,X)", 3, 6, false},
    {0x7D, "ADC", "abs,X", 3, 4, true},
    {0x7E, "ROR", "abs,X", 3, 6, true},
    {0x7F, "BBR7", "zp,rel", 3, 5, false},
    {0x80, "BRA", "rel", 2, 3, true},
    {0x81, "STA", "(zp,X)", 2, 6, false},
    {0x82, "NOP", "#", 2, 2, false},
    {0x83, "NOP", "imp", 1, 1, false},
    {0x84, "STY", "zp", 2, 3, false},
    {0x85, "STA", "zp", 2, 3, false},
    {0x86, "STX", "zp", 2, 3, false},
    {0x87, "SMB0", "zp", 2, 5, false},
    {0x88, "DEY", "imp", 1, 2, false},
    {0x89, "BIT", "#", 2, 2, false},
    {0x8A, "TXA", "imp", 1, 2, false},
    {0x8B, "NOP", "imp", 1, 1, false},
    {0x8C, "STY", "abs", 3, 4, false},
    {0x8D, "STA", "abs", 3, 4, false},
    {0x8E, "STX", "abs", 3, 4, false},
    {0x8F, "BBS0", "zp,rel", 3, 5, false},
    {0x90, "BCC", "rel", 2, 2, true},
    {0x91, "STA", "(zp),Y", 2, 6, false},
    {0x92, "STA", "(zp)", 2, 5, false},
    {0x93, "NOP", "imp", 1, 1, false},
    {0x94, "STY", "zp,X", 2, 4, false},
    {0x95, "STA", "zp,X", 2, 4, false},
    {0x96, "STX", "zp,Y", 2, 4, false},
    {0x97, "SMB1", "zp", 2, 5, false},
    {0x98, "TYA", "imp", 1, 2, false},
    {0x99, "STA", "abs,Y", 3, 5, false},
    {0x9A, "TXS", "imp", 1, 2, false},
    {0x9B, "NOP", "imp", 1, 1, false},
    {0x9C, "STZ", "abs", 3, 4, false},
    {0x9D, "STA", "abs,X", 3, 5, false},
    {0x9E, "STZ", "abs,X", 3, 5, false},
    {0x9F, "BBS1", "zp,rel", 3, 5, false},
    {0xA0, "LDY", "#", 2, 2, false},
    {0xA1, "LDA", "(zp,X)", 2, 6, false},
    {0xA2, "LDX", "#", 2, 2, false},
    {0xA3, "NOP", "imp", 1, 1, false},
    {0xA4, "LDY", "zp", 2, 3, false},
    {0xA5, "LDA", "zp", 2, 3, false},
    {0xA6, "LDX", "zp", 2, 3, false},
    {0xA7, "SMB2", "zp", 2, 5, false},
    {0xA8, "TAY", "imp", 1, 2, false},
    {0xA9, "LDA", "#", 2, 2, false},
    {0xAA, "TAX", "imp", 1, 2, false},
    {0xAB, "NOP", "imp", 1, 1, false},
    {0xAC, "LDY", "abs", 3, 4, false},
    {0xAD, "LDA", "abs", 3, 4, false},
    {0xAE, "LDX", "abs", 3, 4, false},
    {0xAF, "BBS2", "zp,rel", 3, 5, false},
    {0xB0, "BCS", "rel", 2, 2, true},
    {0xB1, "LDA", "(zp),Y", 2, 5, true},
    {0xB2, "LDA", "(zp)", 2, 5, false},
    {0xB3, "NOP", "imp", 1, 1, false},
    {0xB4, "LDY", "zp,X", 2, 4, false},
    {0xB5, "LDA", "zp,X", 2, 4, false},
    {0xB6, "LDX", "zp,Y", 2, 4, false},
    {0xB7, "SMB3", "zp", 2, 5, false},
    {0xB8, "CLV", "imp", 1, 2, false},
    {0xB9, "LDA", "abs,Y", 3, 4, true},
    {0xBA, "TSX", "imp", 1, 2, false},
    {0xBB, "NOP", "imp", 1, 1, false},
    {0xBC, "LDY", "abs,X", 3, 4, true},
    {0xBD, "LDA", "abs,X", 3, 4, true},
    {0xBE, "LDX", "abs,Y", 3, 4, true},
    {0xBF, "BBS3", "zp,rel", 3, 5, false},
    {0xC0, "CPY", "#", 2, 2, false},
    {0xC1, "CMP", "(zp,X)", 2, 6, false},
    {0xC2, "NOP", "#", 2, 2, false},
    {0xC3, "NOP", "imp", 1, 1, false},
    {0xC4, "CPY", "zp", 2, 3, false},
    {0xC5, "CMP", "zp", 2, 3, false},
    {0xC6, "DEC", "zp", 2, 5, false},
    {0xC7, "SMB4", "zp", 2, 5, false},
    {0xC8, "INY", "imp", 1, 2, false},
    {0xC9, "CMP", "#", 2, 2, false},
    {0xCA, "DEX", "imp", 1, 2, false},
    {0xCB, "WAI", "imp", 1, 3, false},
    {0xCC, "CPY", "abs", 3, 4, false},
    {0xCD, "CMP", "abs", 3, 4, false},
    {0xCE, "DEC", "abs", 3, 6, false},
    {0xCF, "BBS4", "zp,rel", 3, 5, false},
    {0xD0, "BNE", "rel", 2, 2, true},
    {0xD1, "CMP", "(zp),Y", 2, 5, true},
    {0xD2, "CMP", "(zp)", 2, 5, false},
    {0xD3, "NOP", "imp", 1, 1, false},
    {0xD4, "NOP", "zp,X", 2, 4, false},
    {0xD5, "CMP", "zp,X", 2, 4, false},
    {0xD6, "DEC", "zp,X", 2, 6, false},
    {0xD7, "SMB5", "zp", 2, 5, false},
    {0xD8, "CLD", "imp", 1, 2, false},
    {0xD9, "CMP", "abs,Y", 3, 4, true},
    {0xDA, "PHX", "imp", 1, 3, false},
    {0xDB, "STP", "imp", 1, 3, false},
    {0xDC, "NOP", "abs", 3, 4, false},
    {0xDD, "CMP", "abs,X", 3, 4, true},
    {0xDE, "DEC", "abs,X", 3, 7, false},
    {0xDF, "BBS5", "zp,rel", 3, 5, false},
    {0xE0, "CPX", "#", 2, 2, false},
    {0xE1, "SBC", "(zp,X)", 2, 6, false},
    {0xE2, "NOP", "#", 2, 2, false},
    {0xE3, "NOP", "imp", 1, 1, false},
    {0xE4, "CPX", "zp", 2, 3, false},
    {0xE5, "SBC", "zp", 2, 3, false},
    {0xE6, "INC", "zp", 2, 5, false},
    {0xE7, "SMB6", "zp", 2, 5, false},
    {0xE8, "INX", "imp", 1, 2, false},
    {0xE9, "SBC", "#", 2, 2, false},
    {0xEA, "NOP", "imp", 1, 2, false},
    {0xEB, "NOP", "imp", 1, 1, false},
    {0xEC, "CPX", "abs", 3, 4, false},
    {0xED, "SBC", "abs", 3, 4, false},
    {0xEE, "INC", "abs", 3, 6, false},
    {0xEF, "BBS6", "zp,rel", 3, 5, false},
    {0xF0, "BEQ", "rel", 2, 2, true},
    {0xF1, "SBC", "(zp),Y", 2, 5, true},
    {0xF2, "SBC", "(zp)", 2, 5, false},
    {0xF3, "NOP", "imp", 1, 1, false},
    {0xF4, "NOP", "zp,X", 2, 4, false},
    {0xF5, "SBC", "zp,X", 2, 4, false},
    {0xF6, "INC", "zp,X", 2, 6, false},
    {0xF7, "SMB7", "zp", 2, 5, false},
    {0xF8, "SED", "imp", 1, 2, false},
    {0xF9, "SBC", "abs,Y", 3, 4, true},
    {0xFA, "PLX", "imp", 1, 4, false},
    {0xFB, "NOP", "imp", 1, 1, false},
    {0xFC, "NOP", "abs", 3, 4, false},
    {0xFD, "SBC", "abs,X", 3, 4, true},
    {0xFE, "INC", "abs,X", 3, 7, false},
    {0xFF, "BBS7", "zp,rel", 3, 5, false},
}};

ModeKind kind_of(std::string_view abbreviation) {
  // "abs" and "a" both hold a 16-bit address but are separate kinds: with "abs" the instruction
  // works on the byte stored there, with "a" the address itself is the destination, as in JMP and
  // JSR. "(a)" and "(a,X)" are the indirect jump forms.
  static constexpr std::pair<std::string_view, ModeKind> kinds[] = {
      {"abs", ModeKind::Absolute},           {"abs,X", ModeKind::AbsoluteXIndexed},
      {"abs,Y", ModeKind::AbsoluteYIndexed}, {"#", ModeKind::Immediate},
      {"(zp,X)", ModeKind::XIndexedIndirect}, {"(zp),Y", ModeKind::IndirectYIndexed},
      {"rel", ModeKind::Relative},           {"zp", ModeKind::ZeroPage},
      {"(zp)", ModeKind::IndirectZeroPage},  {"zp,X", ModeKind::ZeroPageXIndexed},
      {"zp,Y", ModeKind::ZeroPageYIndexed},  {"zp,rel", ModeKind::ZeroPageRelative},
      {"imp", ModeKind::Implied},            {"a", ModeKind::AbsoluteAddress},
      {"(a)", ModeKind::IndirectAddress},    {"(a,X)", ModeKind::AbsoluteXIndexedIndirectAddress},
  };
  for (const auto& [name, kind] : kinds) {
    // Compares the whole text, so "zp" cannot match "zp,X" or "zp,rel" and the order of the pairs
    // does not matter.
    if (name == abbreviation) return kind;
  }
  // Records a failure and carries on; gtest's fatal macros cannot be used in a function that
  // returns a value. The Implied returned next is just a filler after a misspelt mode in the
  // table.
  ADD_FAILURE() << "unknown mode " << abbreviation;
  return ModeKind::Implied;
}

// The operand bytes a decoded mode carries, as one number (low byte first in memory).
int operand_of(const AddressingMode& mode) {
  // The lambda names int as its return type because std::visit needs the same type from each
  // alternative.
  return std::visit(
      [](const auto& m) -> int {
        using T = std::decay_t<decltype(m)>;
        // -1 stands for "no operand". It cannot be confused with a real one, since the other
        // branches give values from zero up.
        if constexpr (std::is_same_v<T, mode::Implied>) {
          return -1;
        } else if constexpr (std::is_same_v<T, mode::ZeroPageRelative>) {
          // Puts the two bytes back in memory order, the zero-page address low and the offset
          // high: 0x34 and 0x12 give 0x1234. The cast keeps a negative offset from spreading its
          // sign over the upper bits, so -16 contributes 0xF000.
          return m.zero_page | (static_cast<std::uint8_t>(m.offset) << 8);
        } else if constexpr (std::is_same_v<T, mode::Relative>) {
          // Turns the signed offset back into the byte that was fetched, for example -16 into
          // 0xF0.
          return static_cast<std::uint8_t>(m.offset);
        } else {
          // Unpacks a mode that has exactly one member, whatever its name. A new mode with two
          // members would stop compiling here and needs its own branch above, as the zero-page
          // relative one has.
          const auto [value] = m;
          return static_cast<int>(value);
        }
      },
      mode);
}

TEST(OpcodeTable, DecoderGivesEveryOpcodeItsKindModeLengthAndCycles) {
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("opcode {:02X} {} {}", row.opcode, row.mnemonic, row.mode));
    // The instruction straddles the top of memory: its operand bytes wrap to 0x0000.
    FlatBus bus;
    // A decoder that computed operand addresses without 16-bit wrapping would miss the bytes
    // placed at 0x0000 and 0x0001.
    bus.memory[0xFFFF] = row.opcode;
    bus.load(0x0000, {0x34, 0x12});
    const DecodedInstruction decoded = decode_instruction(bus, 0xFFFF);
    EXPECT_EQ(mnemonic(decoded.instruction), row.mnemonic);
    EXPECT_EQ(mode_kind(decoded.mode), kind_of(row.mode));
    // The length is derived from the decoded mode, not stored with the opcode, so this also checks
    // the mode-to-length mapping.
    EXPECT_EQ(instruction_length(mode_kind(decoded.mode)), row.length);
    EXPECT_EQ(decoded.cycles, row.cycles);
    EXPECT_EQ(decoded.page_penalty, row.page_penalty);
    // Follows from the two bytes loaded above: one operand byte gives 0x34, two give 0x1234 with
    // the low byte first. For "zp,rel" the same number combines the zero-page address and the
    // offset.
    const int expected_operand = row.length == 1 ? -1 : row.length == 2 ? 0x34 : 0x1234;
    EXPECT_EQ(operand_of(decoded.mode), expected_operand);
  }
}

// Fixes some absolute numbers along the range and then checks the order in between, so inserting,
// removing or moving an enumerator shows up here. BBR0 is 3, for instance, because ADC, AND and
// ASL come before it.
TEST(OpcodeTable, InstructionsAreNumberedAlphabetically) {
  EXPECT_EQ(static_cast<int>(Instruction::ADC), 0);
  EXPECT_EQ(static_cast<int>(Instruction::BBR0), 3);
  EXPECT_EQ(static_cast<int>(Instruction::BBS7), 18);
  EXPECT_EQ(static_cast<int>(Instruction::NOP), 50);
  EXPECT_EQ(static_cast<int>(Instruction::RMB0), 60);
  EXPECT_EQ(static_cast<int>(Instruction::SMB7), 83);
  EXPECT_EQ(static_cast<int>(Instruction::WAI), 97);
  // Starts at 1 because each name is compared with the one before it. Strictly smaller neighbours
  // also rule out two instructions with the same mnemonic.
  for (int i = 1; i < static_cast<int>(instruction_count); ++i) {
    EXPECT_LT(mnemonic(static_cast<Instruction>(i - 1)), mnemonic(static_cast<Instruction>(i)));
  }
}

// Divides the rows between the two running tests: what a branch costs depends on whether it is
// taken, so it cannot share the plain cost check. BRA counts as a branch here too.
bool is_branch(const Row& row) { return row.mode == "rel" || row.mode == "zp,rel"; }

// Tells for which rows PC after a step is not simply the start plus the length.
bool moves_pc_itself(const Row& row) {
  // STP belongs here because it leaves PC on its own opcode. WAI does not: it moves past itself
  // first and then waits there.
  static constexpr std::string_view movers[] = {"JMP", "JSR", "RTS", "RTI", "BRK", "STP"};
  for (std::string_view mover : movers) {
    if (row.mnemonic == mover) return true;
  }
  return is_branch(row);
}

// Machine state for running one opcode at 0x0300 with operand bytes F0 12: zero page 0xF0
// points to 0x12F0 and zero page 0x10 (0xF0 + 0x20) points to 0x2000, so with X = Y = 0x20
// the indexed absolute and (zp),Y forms cross from page 0x12 to page 0x13.
struct Fixture {
  FlatBus bus;
  Wdc65c02 cpu;
  // Gives X and Y the same index, so one value serves the modes indexed by either register. The
  // flags are set or cleared together, so a conditional branch sees the chosen state whichever
  // flag it tests.
  Fixture(std::uint8_t opcode, std::uint8_t index, bool flags) {
    // The same two bytes serve every mode: 0xF0 as an immediate, zero-page address or offset, and
    // 0x12F0 as an absolute address.
    bus.load(0x0300, {opcode, 0xF0, 0x12});
    // The pointer for the (zp) and (zp),Y forms, and for (zp,X) when the index is zero.
    bus.load(0x00F0, {0xF0, 0x12});
    // The pointer (zp,X) finds with index 0x20: 0xF0 + 0x20 = 0x110 wraps to 0x10 within page
    // zero.
    bus.load(0x0010, {0x00, 0x20});
    cpu.PC = 0x0300;
    cpu.SP = 0xFF;
    cpu.X = cpu.Y = index;
    cpu.C = cpu.Z = cpu.I = cpu.V = cpu.N = flags;  // D stays clear: decimal ADC costs more
  }
};

TEST(OpcodeTable, RunningChargesBaseCyclesAndOneMoreForAPenalisedPageCrossing) {
  for (const Row& row : rows) {
    if (is_branch(row)) continue;
    // Index 0 keeps the address at 0x12F0, and 0x20 moves it to 0x1310, so each row runs once
    // without and once with a crossing where its mode allows one.
    for (std::uint8_t index : {0x00, 0x20}) {
      SCOPED_TRACE(fmt::format("opcode {:02X} {} {} index {:02X}", row.opcode, row.mnemonic, row.mode, index));
      Fixture f(row.opcode, index, false);
      // The zero-page indexed modes are left out because they wrap inside page zero and so cannot
      // reach another page. (zp,X) adds its index before the pointer is fetched, not to the final
      // address.
      const bool crosses = index != 0 && (row.mode == "abs,X" || row.mode == "abs,Y" || row.mode == "(zp),Y");
      // Both conditions must hold. With index 0x20, LDA abs,X costs 4 + 1 = 5, while STA abs,X
      // stays at 5 and BIT abs,X at 4 because their rows carry no penalty.
      const unsigned expected = row.cycles + (row.page_penalty && crosses ? 1 : 0);
      EXPECT_EQ(step(f.cpu, f.bus), expected);
      // The CPU starts with a zero counter, so the total after one step must equal the cost that
      // step returned.
      EXPECT_EQ(f.cpu.cycles, expected);
      // For the remaining rows PC must advance by the table's length, which ties the bytes
      // consumed when running to the length checked when decoding.
      if (!moves_pc_itself(row)) {
        EXPECT_EQ(f.cpu.PC, 0x0300 + row.length);
      }
    }
  }
}

// Runs each branch once with the tested condition clear and once with it set, and checks both the
// destination and the cost under the handheld's rules.
TEST(OpcodeTable, BranchesCostOneMoreCycleWhenTakenWhateverThePage) {
  for (const Row& row : rows) {
    if (!is_branch(row)) continue;
    SCOPED_TRACE(fmt::format("opcode {:02X} {}", row.opcode, row.mnemonic));
    // Relative branches jump by F0 (-16); BBR/BBS test zero page F0 and jump by 0x12.
    const int offset = row.mode == "rel" ? -16 : 0x12;
    int taken_count = 0;
    for (bool flags : {false, true}) {
      Fixture f(row.opcode, 0, flags);
      // Replaces the pointer byte from the fixture. With all bits alike, BBR and BBS give the same
      // answer for any bit number: the BBR group jumps on 0x00, the BBS group on 0xFF. The
      // relative branches do not look at this byte.
      f.bus.memory[0x00F0] = flags ? 0xFF : 0x00;
      const std::uint32_t cycles = step(f.cpu, f.bus);
      // Reads the outcome from PC alone. This works because neither offset is zero, so a taken
      // branch cannot end at the next instruction.
      const bool taken = f.cpu.PC != 0x0300 + row.length;
      taken_count += taken ? 1 : 0;
      if (taken) {
        // A relative branch goes to 0x0302 - 16 = 0x02F2, onto the page before, so the cost check
        // that follows also proves that the crossing is free. BBR and BBS go to 0x0303 + 0x12 =
        // 0x0315.
        EXPECT_EQ(f.cpu.PC, 0x0300 + row.length + offset);
        // BRA stays at its base of 3. The others pay one more, so BNE costs 2 + 1 = 3 and BBR0
        // costs 5 + 1 = 6.
        EXPECT_EQ(cycles, row.cycles + (row.mnemonic == "BRA" ? 0u : 1u));
      } else {
        EXPECT_EQ(cycles, row.cycles);
      }
    }
    // BRA is always taken; every conditional branch exactly once of the two flag settings.
    EXPECT_EQ(taken_count, row.mnemonic == "BRA" ? 2 : 1);
  }
}

}  // namespace
