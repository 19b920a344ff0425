// The device helper's frame reader and both message decoders on arbitrary bytes: the input
// is the byte stream of a connection, read frame by frame until it ends or fails. Every
// decoded message must encode to bytes that decode to the same message.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "pocklet-device/helper_protocol.hpp"

namespace {

using namespace pocklet_device;

void check_request(std::span<const std::uint8_t> body) {
  auto request = helper_decode_request(body);
  if (!request) return;
  const auto encoded = helper_encode_request(*request);
  auto again = helper_decode_request(encoded);
  if (!again || helper_encode_request(*again) != encoded) std::abort();
}

void check_response(std::span<const std::uint8_t> body) {
  auto response = helper_decode_response(body);
  if (!response) return;
  const auto encoded = helper_encode_response(*response);
  auto again = helper_decode_response(encoded);
  if (!again || helper_encode_response(*again) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The whole input must fit in the socket buffer, as the writer does not wait.
  if (size > 64 * 1024) return 0;
  check_request({data, size});
  check_response({data, size});
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int sndbuf = 256 * 1024;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fds[0], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  for (;;) {
    auto body = read_frame(fds[1]);
    if (!body) break;
    if (body->size() > kMaxFrameLen) std::abort();
    check_request(*body);
    check_response(*body);
  }
  ::close(fds[1]);
  return 0;
}
