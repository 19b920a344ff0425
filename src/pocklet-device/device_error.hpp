#pragma once
// Failures of acquiring the one attached handheld and of single page operations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pocklet_device {

// Why the device helper could not be made set-user-ID root when no administrator prompt could
// be shown at all (no polkit service or agent, no pkexec), and the commands that do it by hand
// as root: a window says what the log says.
struct HelperArming {
  std::string cause;    // "no polkit authentication agent runs in this session"
  std::string by_hand;  // "chown root:root '/x/pocklet-device-helper' && chmod 4755 '/x/pocklet-device-helper'"
  friend bool operator==(const HelperArming&, const HelperArming&) = default;
};

// Why the handheld could not be acquired. `code` matters for `Io` only: the library's
// negative result or the helper's enumeration code, -1 for a failed helper exchange.
// `arming` only for a HelperFailedToStart whose prompt could not be shown.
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
  std::optional<HelperArming> arming = std::nullopt;

  static DeviceError io(std::int32_t code) { return {Kind::Io, code, std::nullopt}; }
  friend bool operator==(const DeviceError&, const DeviceError&) = default;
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
