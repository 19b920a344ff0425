#pragma once
// The endpoint server's request framing, without any I/O: endpoint byte, token byte (0 SETUP,
// 1 IN, 2 OUT), 32-bit little-endian payload length of at most 4096, payload. The reader says
// how many bytes it wants next, so the server reads exactly those: a bad token ends the
// connection before the length is read, a length over the limit before anything is allocated.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/usb_types.hpp"

namespace core::host {

inline constexpr std::uint32_t kMaxUsbRequestPayload = 4096;

class UsbRequestReader {
 public:
  // How many bytes the next take() needs (never 0).
  std::size_t wanted() const;
  // Takes exactly wanted() bytes. The whole request once it is complete (the reader then
  // starts on the next one), nullopt while more are wanted, or the error that ends the
  // connection ("invalid USB token byte 3", "USB request of 5000 payload bytes is over the
  // limit of 4096"); after an error the reader must not be used further.
  std::expected<std::optional<UsbRequest>, std::string> take(std::span<const std::uint8_t> bytes);

 private:
  enum class Stage : std::uint8_t { Head, Length, Payload };
  Stage stage_ = Stage::Head;
  UsbRequest request_;
};

}  // namespace core::host
