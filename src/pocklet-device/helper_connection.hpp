#pragma once
// A connected, greeted device helper: its child process and the UNIX stream to it.

#include <chrono>
#include <expected>
#include <span>
#include <vector>

#include "platform/child_guard.hpp"
#include "platform/unique_fd.hpp"
#include "pocklet-device/device_error.hpp"
#include "pocklet-device/helper_messages.hpp"
#include "pocklet-device/helper_protocol.hpp"
#include "pocklet-device/session_folder.hpp"
#include "pocklet-device/socket_interrupt.hpp"

namespace pocklet_device {

// The longest a client waits for one answer of the helper. It must outlast the helper's own
// slowest request, or a helper still at work would be taken for a stuck one: a page write
// on a handheld that keeps timing out takes up to 28 minutes (three attempts of four USB
// commands, the retried two read back; each command up to four passes of three 1-second
// transfers and three recoveries, each with a 1-second reset and two clear-halt requests of
// up to 5 seconds). Closing a window never waits for it (socket_interrupt.hpp).
inline constexpr std::chrono::milliseconds kHelperReplyTimeout = std::chrono::minutes(30);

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

  // Bounds the wait for each answer; kHelperReplyTimeout unless a test shortens it.
  void set_reply_timeout(std::chrono::milliseconds timeout) { reply_timeout_ = timeout; }
  // Lets `interrupt` shut the stream down from another thread (socket_interrupt.hpp).
  void watch_with(const SocketInterrupt& interrupt) { watch_ = interrupt.watch(stream_.get()); }

  // Writes the helper's messages into the log from now on (helper_messages.hpp).
  void adopt_messages(HelperMessages messages) { messages_ = std::move(messages); }
  // The helper's session folder, removed when the connection closes.
  void adopt_folder(SessionFolder folder) { folder_ = std::move(folder); }

  // One request and its response. Any failure (write, read, a frame over the limit, an
  // undecodable body, no answer within the reply time-out, the stream shut down by an
  // interrupt) is DeviceError::Io with code -1; the log says which, and the connection is
  // closed, as a late or partial answer would be read as the next one's. The helper's
  // messages written meanwhile go to the log.
  std::expected<HelperResponse, DeviceError> round_trip(const HelperRequest& request);

  // Sends Bye (failures ignored, no response read), closes the stream, kills the helper
  // unless it has been reaped, reaps it, logs its last messages and removes the session
  // folder. A helper that may still be inside a page write of a failed exchange is first given
  // a moment to end by itself, which it does once the write is done: the handheld is then
  // not left with a half-written page. Idempotent.
  void close();

  pid_t helper_pid() const { return child_.pid(); }
  int stream_fd() const { return stream_.get(); }
  bool open() const { return stream_.valid(); }

 private:
  // Logs why the exchange of `request` failed and closes the connection.
  void exchange_failed(const HelperRequest& request, const ProtocolError& error);

  platform::ChildGuard child_;
  platform::UniqueFd stream_;
  HelperMessages messages_;
  SessionFolder folder_;
  std::chrono::milliseconds reply_timeout_ = kHelperReplyTimeout;
  SocketInterrupt::Watch watch_;
  bool write_cut_short_ = false;  // a page write or Flush went unanswered, not for want of time
};

// Sends Hello with `token` on a fresh connection and reads one response. An accepted
// HelloResult gives the connection; anything else (a failure, a timeout of the stream, any
// other response, a refused hello) is DeviceError::Io with -1; the stream is closed and the
// helper is killed and reaped, so a helper that never served leaves no process behind.
std::expected<HelperConnection, DeviceError> helper_hello(platform::UniqueFd stream, platform::ChildGuard child,
                                                          std::span<const std::uint8_t> token);

}  // namespace pocklet_device
