#pragma once
// An OTP whose reset vector points at a jump to itself: the CPU spins at 0x4000 while the
// test drives the USB block, the cable or the emulation thread around it; or one that waits.

#include <cstdint>
#include <vector>

#include "core/external_bus.hpp"

namespace core::test {

inline std::vector<std::uint8_t> looping_otp() {
  std::vector<std::uint8_t> otp(kOtpSize, 0xEA);
  otp[0] = 0x4C;  // 0x4000: JMP $4000
  otp[1] = 0x00;
  otp[2] = 0x40;
  otp[0x3FFC] = 0x00;
  otp[0x3FFD] = 0x40;
  return otp;
}

// The same OTP with WAI at 0x4000 (and a branch back to it): the CPU waits for an interrupt
// that nothing raises, since no source is ever enabled.
inline std::vector<std::uint8_t> waiting_otp() {
  std::vector<std::uint8_t> otp = looping_otp();
  otp[0] = 0xCB;  // WAI
  otp[1] = 0x80;  // BRA back to it
  otp[2] = 0xFD;
  return otp;
}

}  // namespace core::test
