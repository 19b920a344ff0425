/*
 * Turns an instruction kind into its printable mnemonic by indexing a constant table.
 */
#include "core/cpu/opcodes.hpp"

namespace core::cpu {

std::string_view mnemonic(Instruction instruction) {
  // Strings match enumerators by position alone: BBR0 has value 3, so it must stay fourth.
  // Omitting one still compiles but shifts later names and leaves an empty last entry.
  static constexpr std::array<std::string_view, instruction_count> names{
      "ADC",  "AND",  "ASL",  "BBR0", "BBR1", "BBR2", "BBR3", "BBR4", "BBR5", "BBR6", "BBR7",
      "BBS0", "BBS1", "BBS2", "BBS3", "BBS4", "BBS5", "BBS6", "BBS7", "BCC",  "BCS",  "BEQ",
      "BIT",  "BMI",  "BNE",  "BPL",  "BRA",  "BRK",  "BVC",  "BVS",  "CLC",  "CLD",  "CLI",
      "CLV",  "CMP",  "CPX",  "CPY",  "DEC",  "DEX",  "DEY",  "EOR",  "INC",  "INX",  "INY",
      "JMP",  "JSR",  "LDA",  "LDX",  "LDY",  "LSR",  "NOP",  "ORA",  "PHA",  "PHP",  "PHX",
      "PHY",  "PLA",  "PLP",  "PLX",  "PLY",  "RMB0", "RMB1", "RMB2", "RMB3", "RMB4", "RMB5",
      "RMB6", "RMB7", "ROL",  "ROR",  "RTI",  "RTS",  "SBC",  "SEC",  "SED",  "SEI",  "SMB0",
      "SMB1", "SMB2", "SMB3", "SMB4", "SMB5", "SMB6", "SMB7", "STA",  "STP",  "STX",  "STY",
      "STZ",  "TAX",  "TAY",  "TRB",  "TSB",  "TSX",  "TXA",  "TXS",  "TYA",  "WAI",
  };
  const auto index = static_cast<std::size_t>(instruction);
  return index < names.size() ? names[index] : std::string_view{"???"};
}

// WAI is 97, so inserting an enumerator before it without raising the count stops the build.
static_assert(static_cast<std::size_t>(Instruction::WAI) + 1 == instruction_count);

}  // namespace core::cpu
