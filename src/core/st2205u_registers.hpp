#pragma once
// The ST2205U's register file (0x00-0x7F) by name: every register number the machine
// decodes, in one place. Registers not named here are unimplemented (they read 0 and a write
// is reported).

#include <cstdint>

namespace core {

// GPIO ports: data and direction of ports 0-5 (port k at +k) and port 6, and the stored
// registers beside them.
inline constexpr std::uint8_t kRegPortData0 = 0x00;     // ports 0-5: 0x00-0x05
inline constexpr std::uint8_t kRegPortData5 = 0x05;
inline constexpr std::uint8_t kRegStored06 = 0x06;
inline constexpr std::uint8_t kRegStored07 = 0x07;
inline constexpr std::uint8_t kRegPortDir0 = 0x08;      // ports 0-5: 0x08-0x0D
inline constexpr std::uint8_t kRegPortDir5 = 0x0D;
inline constexpr std::uint8_t kRegStored0E = 0x0E;
inline constexpr std::uint8_t kRegStored0F = 0x0F;
inline constexpr std::uint8_t kRegPort6Data = 0x4E;
inline constexpr std::uint8_t kRegPort6Dir = 0x4F;
inline constexpr std::uint8_t kRegEdgeControl = 0x3A;   // port-4 edge detector; bit 0 also gates the carrier
inline constexpr std::uint8_t kRegEdgeFlags = 0x3B;     // writing 1 clears

// Sound generator.
inline constexpr std::uint8_t kRegPsgData0 = 0x10;      // channel n: 0x10 + 2n (even), 0x11 + 2n (odd)
inline constexpr std::uint8_t kRegPsgVolume0 = 0x18;    // channel n: 0x18 + n
inline constexpr std::uint8_t kRegPsgVolume3 = 0x1B;
inline constexpr std::uint8_t kRegPsgControl = 0x1E;
inline constexpr std::uint8_t kRegPsgModes = 0x1F;

// Timers and base timer.
inline constexpr std::uint8_t kRegTimer0Lo = 0x20;      // timer n: 0x20 + 2n (low), 0x21 + 2n (high)
inline constexpr std::uint8_t kRegTimer3Hi = 0x27;
inline constexpr std::uint8_t kRegTimerEnable = 0x28;
inline constexpr std::uint8_t kRegBtEnable = 0x2A;
inline constexpr std::uint8_t kRegBtFlags = 0x2B;
inline constexpr std::uint8_t kRegBtSelect = 0x2C;

// Real-time clock.
inline constexpr std::uint8_t kRegRtcControl = 0x2E;
inline constexpr std::uint8_t kRegRtcData = 0x2F;

// Bank registers, low then high byte of each window (see BankWindow).
inline constexpr std::uint8_t kRegBankFirst = 0x30;
inline constexpr std::uint8_t kRegIntBankLo = 0x30;
inline constexpr std::uint8_t kRegBankBLo = 0x32;
inline constexpr std::uint8_t kRegBankCLo = 0x34;
inline constexpr std::uint8_t kRegBankALo = 0x36;
inline constexpr std::uint8_t kRegBankLast = 0x37;

// Interrupt controller.
inline constexpr std::uint8_t kRegIntReqLo = 0x3C;
inline constexpr std::uint8_t kRegIntReqHi = 0x3D;
inline constexpr std::uint8_t kRegIntEnLo = 0x3E;
inline constexpr std::uint8_t kRegIntEnHi = 0x3F;

// DMA engine: 0x58-0x5B reach the side register 0x5E selects.
inline constexpr std::uint8_t kRegDmaPtrLo = 0x58;
inline constexpr std::uint8_t kRegDmaPtrHi = 0x59;
inline constexpr std::uint8_t kRegDmaBankLo = 0x5A;
inline constexpr std::uint8_t kRegDmaBankHi = 0x5B;
inline constexpr std::uint8_t kRegDmaCountLo = 0x5C;
inline constexpr std::uint8_t kRegDmaCountHi = 0x5D;    // writing it runs the transfer
inline constexpr std::uint8_t kRegDmaView = 0x5E;
inline constexpr std::uint8_t kRegDmaMode = 0x5F;

// Multiplier.
inline constexpr std::uint8_t kRegMultiplier = 0x6E;    // reads the product's low byte
inline constexpr std::uint8_t kRegMultiplicand = 0x6F;  // reads the product's high byte

// USB device block.
inline constexpr std::uint8_t kRegUsbFirst = 0x70;
inline constexpr std::uint8_t kRegUsbLast = 0x77;

// The three bank windows and the interrupt bank, one numbering for the whole machine.
enum class BankWindow : std::uint8_t {
  A = 0,          // 0x2000-0x3FFF, registers 0x36/0x37
  B = 1,          // 0x4000-0x7FFF outside interrupt service, 0x32/0x33
  C = 2,          // 0x8000-0xFFFF, 0x34/0x35
  Interrupt = 3,  // 0x4000-0x7FFF in interrupt service, 0x30/0x31
};
inline constexpr int kBankWindowCount = 4;

// The low register of a window's pair, and the window of a bank register.
constexpr std::uint8_t bank_register(BankWindow w) {
  constexpr std::uint8_t kLow[kBankWindowCount] = {kRegBankALo, kRegBankBLo, kRegBankCLo, kRegIntBankLo};
  return kLow[static_cast<int>(w)];
}
constexpr BankWindow window_of_bank_register(std::uint8_t reg) {
  constexpr BankWindow kWindow[kBankWindowCount] = {BankWindow::Interrupt, BankWindow::B, BankWindow::C, BankWindow::A};
  return kWindow[((reg - kRegBankFirst) >> 1) & 3];
}

}  // namespace core
