#pragma once
// Messages between a client program and the device helper over its UNIX stream socket.
// Each message is one frame: a 32-bit little-endian length, then that many body bytes, the
// first of which is the message tag. All integers are little-endian.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pocklet-device/page.hpp"

namespace pocklet_device {

// The largest body a reader accepts: a WritePage (4099 bytes) with room to spare.
inline constexpr std::uint32_t kMaxFrameLen = 4160;

namespace request {
struct Hello {  // tag 6: u16 token length n, n token bytes; the first request of a connection
  std::vector<std::uint8_t> token;
};
struct Open {};  // tag 1: enumerate handhelds and select the only one
struct ReadPage {  // tag 2: u16 page
  std::uint16_t page;
};
struct WritePage {  // tag 3: u16 page, 4096 page bytes
  std::uint16_t page;
  Page data;
};
struct Flush {};  // tag 4: end a series of page writes
struct Bye {};    // tag 5: end the session
}  // namespace request

using HelperRequest =
    std::variant<request::Hello, request::Open, request::ReadPage, request::WritePage, request::Flush, request::Bye>;

enum class OpenStatus : std::uint8_t {
  Ok = 0,
  NoHandheld = 1,
  SeveralHandhelds = 2,
  EnumerationFailed = 3,  // followed by the library's negative code (i32)
  NotAccessible = 4,
};

struct PageError {
  enum class Kind : std::uint8_t { LibraryCode = 0, BadPage = 1, NotOpen = 2 };
  Kind kind;
  std::int32_t code = 0;  // LibraryCode only

  static constexpr PageError library(std::int32_t code) { return {Kind::LibraryCode, code}; }
  static constexpr PageError bad_page() { return {Kind::BadPage, 0}; }
  static constexpr PageError not_open() { return {Kind::NotOpen, 0}; }
  friend constexpr bool operator==(const PageError&, const PageError&) = default;
};

// OpenResult Ok adds the handheld's unit (DeviceBackend::unit) as u16 length n and n bytes,
// cut to kMaxUnitLen. A helper that sends no unit (the status byte alone) names none.
inline constexpr std::size_t kMaxUnitLen = 4112;

namespace response {
struct HelloResult {  // tag 4: one byte, non-zero when accepted
  bool accepted;
};
struct OpenResult {  // tag 1: status byte; EnumerationFailed adds the i32 code
  OpenStatus status;
  std::int32_t code = 0;
  std::string unit{};  // Ok only
};
struct PageData {  // tag 2: 0 + 4096 bytes, or 1 + PageError
  std::variant<Page, PageError> result;
};
struct Status {  // tag 3: 0, or 1 + PageError
  std::variant<std::monostate, PageError> result;
  bool ok() const { return std::holds_alternative<std::monostate>(result); }
};
}  // namespace response

using HelperResponse =
    std::variant<response::HelloResult, response::OpenResult, response::PageData, response::Status>;

// Body bytes of a message. A Hello's token is cut to 65535 bytes.
std::vector<std::uint8_t> helper_encode_request(const HelperRequest& request);
std::vector<std::uint8_t> helper_encode_response(const HelperResponse& response);

// Failures of framing and decoding. Both fixed kinds are "invalid data" errors with these
// texts; the others carry the system's error number.
struct ProtocolError {
  enum class Kind : std::uint8_t {
    FrameTooLarge,  // "frame too large"
    Malformed,      // "malformed message"
    Closed,         // the peer closed the stream before or inside a frame
    WriteZero,      // "failed to write whole buffer": the system took no byte
    TimedOut,       // "no answer in time": a reader's deadline passed
    System,         // `error` holds errno
  };
  Kind kind;
  int error = 0;

  static constexpr ProtocolError system(int error) { return {Kind::System, error}; }
  friend constexpr bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

// "frame too large", "malformed message", or the system's text for the error number
// followed by " (os error N)".
std::string protocol_error_text(const ProtocolError& error);

// Bodies to messages, or `Malformed`. Bytes past the ones a message needs are ignored.
std::expected<HelperRequest, ProtocolError> helper_decode_request(std::span<const std::uint8_t> body);
std::expected<HelperResponse, ProtocolError> helper_decode_response(std::span<const std::uint8_t> body);

// Reads one frame from a stream socket: exactly 4 length bytes, a length above kMaxFrameLen
// refused (`FrameTooLarge`) before any body byte is read, then exactly that many bytes.
// Interrupted reads are resumed; an end of stream anywhere gives `Closed`, a `deadline` that
// passes before the whole frame is in `TimedOut`.
std::expected<std::vector<std::uint8_t>, ProtocolError> read_frame(
    int fd, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Writes one frame (length and body in one buffer) with MSG_NOSIGNAL: a peer that has gone
// gives an error, never a signal. A body whose length does not fit in 32 bits gives
// `FrameTooLarge`.
std::expected<void, ProtocolError> write_frame(int fd, std::span<const std::uint8_t> body);

}  // namespace pocklet_device
