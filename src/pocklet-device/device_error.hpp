#pragma once
// Failures of acquiring the one attached handheld and of single page operations.

#include <cstdint>
#include <string_view>

namespace pocklet_device {

// Why the handheld could not be acquired. `code` matters for `Io` only: the library's
// negative result or the helper's enumeration code, -1 for a failed helper exchange.
struct DeviceError {
  enum class Kind : std::uint8_t {
    NotFound,
    Multiple,
    Blocked,
    NotAuthorized,
    HelperFailedToStart,
    HelperPackagedIncorrectly,
    Io,
  };
  Kind kind;
  std::int32_t code = 0;

  static constexpr DeviceError io(std::int32_t code) { return {Kind::Io, code}; }
  friend constexpr bool operator==(const DeviceError&, const DeviceError&) = default;
};

// The user-facing text of the error (the code of `Io` is not shown).
std::string_view device_error_message(const DeviceError& error);

// The failure of one page read or write.
struct PageAccessError {
  enum class Kind : std::uint8_t {
    Device,            // `code`: the library's negative result, or -1 for a failed helper exchange
    InvalidPageIndex,  // the helper refused the page number or data
  };
  Kind kind;
  std::int32_t code = 0;

  static constexpr PageAccessError device(std::int32_t code) { return {Kind::Device, code}; }
  static constexpr PageAccessError invalid_page_index() { return {Kind::InvalidPageIndex, 0}; }
  friend constexpr bool operator==(const PageAccessError&, const PageAccessError&) = default;
};

}  // namespace pocklet_device
