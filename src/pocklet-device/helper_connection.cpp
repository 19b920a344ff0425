/*
 * Exchanges framed requests and responses with the helper process, one at a time, and takes the
 * process down when an exchange fails or the connection is dropped. helper_hello greets a fresh
 * stream and builds the connection; round_trip then carries each request, and a failure goes
 * through exchange_failed to close. Stream, child, messages and folder share one lifetime, and
 * close ends them in a fixed order. After it the stream is invalid, so a further round_trip
 * returns Io(-1) without sending.
 */
#include "pocklet-device/helper_connection.hpp"

#include <sys/socket.h>

#include <fmt/format.h>

#include <iterator>
#include <utility>

#include "common/log.hpp"

namespace pocklet_device {
namespace {

constexpr std::string_view kTarget = "pocklet_device::connection";
// A page write takes well under a second; the flash is settled again at its end.
constexpr auto kWriteGrace = std::chrono::seconds(2);

std::string_view request_name(const HelperRequest& request) {
  static constexpr std::string_view kNames[] = {"Hello", "Open", "ReadPage", "WritePage", "Flush", "Bye"};
  static_assert(std::size(kNames) == std::variant_size_v<HelperRequest>, "one name per request, in order");
  // The variant index selects the name, so the array must follow the order of HelperRequest's
  // alternatives; the assertion catches a changed count but not a swapped order.
  return kNames[request.index()];
}

std::string duration_text(std::chrono::milliseconds duration) {
  // Whole seconds are shortened: 1800000 ms gives "1800 s", while 1500 ms stays "1500 ms".
  if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

}  // namespace

HelperConnection& HelperConnection::operator=(HelperConnection&& other) noexcept {
  if (this != &other) {
    // The current helper is shut down before its members are replaced, so its Bye still goes out
    // on its own stream.
    close();
    child_ = std::move(other.child_);
    stream_ = std::move(other.stream_);
    messages_ = std::move(other.messages_);
    folder_ = std::move(other.folder_);
    reply_timeout_ = other.reply_timeout_;
    watch_ = std::move(other.watch_);
    write_cut_short_ = other.write_cut_short_;
  }
  return *this;
}

HelperConnection::~HelperConnection() { close(); }

std::expected<HelperResponse, DeviceError> HelperConnection::round_trip(const HelperRequest& request) {
  const auto io_failure = std::unexpected(DeviceError::io(-1));
  if (!stream_.valid()) return io_failure;
  std::expected<std::vector<std::uint8_t>, ProtocolError> body;
  if (auto sent = write_frame(stream_.get(), helper_encode_request(request)); sent) {
    // The deadline is computed after the request is written, so the time spent sending does not
    // shorten the wait for the answer.
    body = read_frame(stream_.get(), std::chrono::steady_clock::now() + reply_timeout_);
  } else {
    body = std::unexpected(sent.error());
  }
  // Forwarded on success and failure alike, and before the failure is logged, so what the helper
  // wrote stands ahead of that record.
  messages_.forward();
  auto response = body ? helper_decode_response(*body) : std::unexpected(body.error());
  if (response) return *response;
  exchange_failed(request, response.error());
  return io_failure;
}

void HelperConnection::exchange_failed(const HelperRequest& request, const ProtocolError& error) {
  const std::string_view name = request_name(request);
  // A timeout leaves write_cut_short_ unset, so close kills the helper without the grace wait.
  if (error.kind == ProtocolError::Kind::TimedOut) {
    // Longer than the helper's slowest request: it is stopped or stuck.
    common::log::warn(kTarget, "the device helper did not answer {} within {}; it is ended", name,
                      duration_text(reply_timeout_));
  } else {
    if (watch_.interrupted()) {
      common::log::info(kTarget, "the exchange of {} with the device helper was interrupted; it is ended", name);
    } else {
      common::log::warn(kTarget, "the exchange of {} with the device helper failed: {}; it is ended", name,
                        protocol_error_text(error));
    }
    // A helper that is not stuck may still be writing the page.
    write_cut_short_ =
        std::holds_alternative<request::WritePage>(request) || std::holds_alternative<request::Flush>(request);
  }
  // The flag must be set by now, because close reads it.
  close();
}

void HelperConnection::close() {
  // The watch goes first, so that an interrupt no longer acts on a descriptor that is about to be
  // closed.
  watch_ = {};
  if (stream_.valid()) {
    (void)write_frame(stream_.get(), helper_encode_request(request::Bye{}));
  }
  stream_.reset();
  // The stream is already closed here, so the helper can get no further request while it finishes.
  // The exchange clears the flag, so a repeated close does not wait again; the wait lasts at most
  // two seconds before the kill.
  if (std::exchange(write_cut_short_, false) && child_.valid()) (void)child_.wait_for(kWriteGrace);
  child_.kill_and_reap();
  messages_.finish();
  folder_.remove();  // the helper is gone: nothing uses its socket any more
}

// Takes stream and child by value, so each early return destroys both.
std::expected<HelperConnection, DeviceError> helper_hello(platform::UniqueFd stream, platform::ChildGuard child,
                                                          std::span<const std::uint8_t> token) {
  const auto refused = std::unexpected(DeviceError::io(-1));
  request::Hello hello{{token.begin(), token.end()}};
  if (!write_frame(stream.get(), helper_encode_request(hello))) return refused;
  auto body = read_frame(stream.get());
  if (!body) return refused;
  auto response = helper_decode_response(*body);
  if (!response) return refused;
  const auto* result = std::get_if<response::HelloResult>(&*response);
  if (result == nullptr || !result->accepted) return refused;
  return HelperConnection(std::move(child), std::move(stream));
}

}  // namespace pocklet_device
