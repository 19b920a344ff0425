#pragma once
// The 26-bit external bus behind the bank windows: chip select (address bits 21-25) picks the
// OTP (0 and 31), the LCD controller (3, A0 = address bit 0) or the flash (all others).

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/flash_sst39vf1681.hpp"
#include "core/lcd_st7626.hpp"
#include "core/snapshot_io.hpp"

namespace core {

inline constexpr std::size_t kOtpSize = 16'384;
inline constexpr std::size_t kFlashSize = Flash::kSize;

// A machine image of the wrong length.
struct ImageSizeError {
  enum class Image : std::uint8_t { Otp, Flash };
  Image image = Image::Otp;
  std::size_t length = 0;

  std::string text() const;
  friend bool operator==(const ImageSizeError&, const ImageSizeError&) = default;
};

class ExternalBus {
 public:
  // Checks the OTP first, then the flash; both must have their exact sizes.
  static std::expected<ExternalBus, ImageSizeError> create(std::span<const std::uint8_t> otp,
                                                           std::span<const std::uint8_t> flash,
                                                           FrameSink sink);

  [[gnu::always_inline]] std::uint8_t read(std::uint32_t address) {
    switch ((address >> 21) & 31) {
      case 0:
      case 31: return otp_[address & 0x3FFF];
      case 3: return lcd_.read(address & 1);
      default: return flash_.read(address & Flash::kOffsetMask);
    }
  }
  [[gnu::always_inline]] void write(std::uint32_t address, std::uint8_t data) {
    switch ((address >> 21) & 31) {
      case 0:
      case 31: otp_write(address); return;
      case 3: lcd_.write(address & 1, data); return;
      default: flash_.write(address & Flash::kOffsetMask, data); return;
    }
  }
  // Two byte reads, low then high, each decoded on its own.
  std::uint16_t read_word(std::uint32_t address) {
    const std::uint8_t lo = read(address);
    const std::uint8_t hi = read(address + 1);
    return static_cast<std::uint16_t>(lo | (hi << 8));
  }

  void write_snapshot(SnapshotWriter& w) const;
  void read_snapshot(SnapshotReader& r);

  Lcd& lcd() { return lcd_; }
  const Lcd& lcd() const { return lcd_; }
  const Flash& flash() const { return flash_; }
  Flash& flash() { return flash_; }
  std::span<const std::uint8_t> otp() const { return otp_; }

 private:
  ExternalBus() = default;
  static void otp_write(std::uint32_t address);

  std::array<std::uint8_t, kOtpSize> otp_{};
  Flash flash_;
  Lcd lcd_;
};

}  // namespace core
