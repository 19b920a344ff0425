#pragma once
// An OTP whose reset vector points at a jump to itself: the CPU spins at 0x4000 while the
// test drives the USB block, the cable or the emulation thread around it.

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

}  // namespace core::test
