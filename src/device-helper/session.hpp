#pragma once
// One session on the accepted connection: the token step, then one reply per request until
// Bye or the client's end of the connection.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "platform/unique_fd.hpp"
#include "pocklet-device/device_backend.hpp"
#include "pocklet-device/handheld_list.hpp"
#include "pocklet-device/helper_protocol.hpp"

namespace device_helper {

using pocklet_device::ProtocolError;

// What a session serves. Requests reach a handler only after an accepted Hello, and page
// requests only while it is open.
class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  virtual bool is_open() const = 0;
  virtual pocklet_device::response::OpenResult open() = 0;
  virtual pocklet_device::response::PageData read_page(std::uint16_t page) = 0;
  virtual pocklet_device::response::Status write_page(std::uint16_t page, const pocklet_device::Page& data) = 0;
  virtual pocklet_device::response::Status flush() = 0;
  // Releases what the session holds; called once at its end.
  virtual void close() = 0;
};

// The in-memory handheld: every Open starts from a fresh page map; page 512 reads as zeros.
class MockHandler final : public SessionHandler {
 public:
  bool is_open() const override { return pages_.has_value(); }
  pocklet_device::response::OpenResult open() override;
  pocklet_device::response::PageData read_page(std::uint16_t page) override;
  pocklet_device::response::Status write_page(std::uint16_t page, const pocklet_device::Page& data) override;
  pocklet_device::response::Status flush() override;
  void close() override { pages_.reset(); }

 private:
  std::optional<pocklet_device::MockPages> pages_;
};

// The real handheld through libpocklet. Calls that may reach the USB device run with
// root's rights and inside the transfer lock; the endpoint half of the enumeration runs
// with the invoking user's rights.
class DeviceHandler final : public SessionHandler {
 public:
  bool is_open() const override { return list_.has_value(); }
  pocklet_device::response::OpenResult open() override;
  pocklet_device::response::PageData read_page(std::uint16_t page) override;
  pocklet_device::response::Status write_page(std::uint16_t page, const pocklet_device::Page& data) override;
  pocklet_device::response::Status flush() override;
  void close() override;

 private:
  std::optional<pocklet_device::HandheldList> list_;
};

// Runs the session and closes the connection. The client closing its end (before or inside
// a frame) and a refused Hello are successes; other read and send failures, "frame too
// large" and "malformed message" are the errors.
std::expected<void, ProtocolError> run_session(platform::UniqueFd connection,
                                               std::span<const std::uint8_t> expected_token, SessionHandler& handler);

std::expected<void, ProtocolError> mock_session(platform::UniqueFd connection,
                                                std::span<const std::uint8_t> expected_token);
std::expected<void, ProtocolError> device_session(platform::UniqueFd connection,
                                                  std::span<const std::uint8_t> expected_token);

}  // namespace device_helper
