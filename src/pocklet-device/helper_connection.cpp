#include "pocklet-device/helper_connection.hpp"

#include <sys/socket.h>

namespace pocklet_device {

HelperConnection& HelperConnection::operator=(HelperConnection&& other) noexcept {
  if (this != &other) {
    close();
    child_ = std::move(other.child_);
    stream_ = std::move(other.stream_);
    messages_ = std::move(other.messages_);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

HelperConnection::~HelperConnection() { close(); }

std::expected<HelperResponse, DeviceError> HelperConnection::round_trip(const HelperRequest& request) {
  const auto io_failure = std::unexpected(DeviceError::io(-1));
  if (!stream_.valid()) return io_failure;
  std::expected<std::vector<std::uint8_t>, ProtocolError> body = std::unexpected(ProtocolError{ProtocolError::Kind::Closed});
  if (write_frame(stream_.get(), helper_encode_request(request))) body = read_frame(stream_.get());
  messages_.forward();
  if (!body) return io_failure;
  auto response = helper_decode_response(*body);
  if (!response) return io_failure;
  return *response;
}

void HelperConnection::close() {
  if (stream_.valid()) {
    (void)write_frame(stream_.get(), helper_encode_request(request::Bye{}));
  }
  child_.kill_and_reap();
  messages_.finish();
  stream_.reset();
  folder_.remove();  // the helper is gone: nothing uses its socket any more
}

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
