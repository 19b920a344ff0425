#pragma once
// A connected, greeted device helper: its child process and the UNIX stream to it.

#include <expected>
#include <span>
#include <vector>

#include "platform/child_guard.hpp"
#include "platform/unique_fd.hpp"
#include "pocklet-device/device_error.hpp"
#include "pocklet-device/helper_messages.hpp"
#include "pocklet-device/helper_protocol.hpp"
#include "pocklet-device/session_folder.hpp"

namespace pocklet_device {

class HelperConnection {
 public:
  HelperConnection(platform::ChildGuard child, platform::UniqueFd stream)
      : child_(std::move(child)), stream_(std::move(stream)) {}
  HelperConnection(HelperConnection&&) noexcept = default;
  HelperConnection& operator=(HelperConnection&& other) noexcept;
  HelperConnection(const HelperConnection&) = delete;
  HelperConnection& operator=(const HelperConnection&) = delete;
  // Closes as `close` does.
  ~HelperConnection();

  // Writes the helper's messages into the log from now on (helper_messages.hpp).
  void adopt_messages(HelperMessages messages) { messages_ = std::move(messages); }
  // The helper's session folder, removed when the connection closes.
  void adopt_folder(SessionFolder folder) { folder_ = std::move(folder); }

  // One request and its response. Any failure (write, read, a frame over the limit, an
  // undecodable body) is DeviceError::Io with code -1; the cause is not kept. The helper's
  // messages written meanwhile go to the log.
  std::expected<HelperResponse, DeviceError> round_trip(const HelperRequest& request);

  // Sends Bye (failures ignored, no response read), kills the helper unless it has been
  // reaped, reaps it, logs its last messages, closes the stream and removes the session
  // folder. Idempotent.
  void close();

  pid_t helper_pid() const { return child_.pid(); }
  int stream_fd() const { return stream_.get(); }
  bool open() const { return stream_.valid(); }

 private:
  platform::ChildGuard child_;
  platform::UniqueFd stream_;
  HelperMessages messages_;
  SessionFolder folder_;
};

// Sends Hello with `token` on a fresh connection and reads one response. An accepted
// HelloResult gives the connection; anything else (a failure, a timeout of the stream, any
// other response, a refused hello) is DeviceError::Io with -1; the stream is closed and the
// helper is killed and reaped, so a helper that never served leaves no process behind.
std::expected<HelperConnection, DeviceError> helper_hello(platform::UniqueFd stream, platform::ChildGuard child,
                                                          std::span<const std::uint8_t> token);

}  // namespace pocklet_device
