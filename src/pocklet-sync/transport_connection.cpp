#include "pocklet-sync/transport_connection.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/log.hpp"
#include "common/os_error.hpp"
#include "platform/signals.hpp"
#include "platform/tcp_connect.hpp"

namespace pocklet_sync::transport {
namespace {

constexpr std::string_view kLog = "pocklet_sync::transport";

// Waits for `events` on fd for at most `timeout`; returns poll's revents, 0 on time-out,
// -1 with errno on failure. Interrupted waits resume for the remaining time.
int wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd entry{fd, events, 0};
    const int rc = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (rc < 0 && errno == EINTR) continue;
    // poll may wake a little before its time-out; only a passed deadline is a time-out.
    if (rc == 0 && std::chrono::steady_clock::now() < deadline) continue;
    if (rc <= 0) return rc;
    return entry.revents;
  }
}

}  // namespace

std::expected<Connection, ConnectFailure> Connection::connect(std::string_view host, std::uint16_t port,
                                                              std::chrono::milliseconds timeout) {
  platform::TcpConnectOptions options;
  options.timeout = timeout;
  auto fd = platform::tcp_connect(host, port, options);
  if (!fd) {
    const auto& error = fd.error();
    const bool timed_out = error.kind == platform::TcpConnectError::Kind::TimedOut || error.os_error == ETIMEDOUT;
    return std::unexpected(ConnectFailure{timed_out, error.text});
  }
  // The connection idles for the whole game; keep-alive lets the system notice a peer
  // that vanished without closing.
  const int on = 1;
  if (::setsockopt(fd->get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    return std::unexpected(ConnectFailure{false, common::os_error_message(errno)});
  }
  return Connection(fd->release());
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), decoder_(std::move(other.decoder_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    decoder_ = std::move(other.decoder_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);  // failure ignored: the socket is closed either way
  ::close(fd_);
  fd_ = -1;
}

std::expected<std::vector<ServerPacket>, std::string> Connection::receive() {
  std::vector<ServerPacket> packets;
  if (fd_ < 0) return std::unexpected(std::string("not connected"));
  std::uint8_t scratch[4096];
  for (int reads = 0; reads < kMaxReadsPerReceive; ++reads) {
    const ssize_t n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n == 0) return std::unexpected(std::string("disconnected"));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return std::unexpected(common::os_error_message(errno));
    }
    decoder_.append({scratch, static_cast<std::size_t>(n)});
    for (;;) {
      const std::size_t before = decoder_.buffered();
      auto packet = decoder_.next();
      if (!packet) return std::unexpected(transport_error_text(packet.error()));
      if (!*packet) break;
      if (const auto* unknown = std::get_if<ServerPacket::Unknown>(&(*packet)->kind)) {
        common::log::trace(kLog, "received UNKNOWN packet {:#010x} ({} bytes)", unknown->id,
                           before - decoder_.buffered());
      } else {
        common::log::trace(kLog, "received {} ({} bytes)", packet_kind_name(**packet), before - decoder_.buffered());
      }
      packets.push_back(std::move(**packet));
    }
  }
  return packets;
}

std::expected<void, std::string> Connection::send(std::span<const std::uint8_t> frame,
                                                   std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::unexpected(std::string("not connected"));
  std::size_t written = 0;
  while (written < frame.size()) {
    const ssize_t n = platform::send_nosignal(fd_, frame.data() + written, frame.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return std::unexpected(std::string("write zero"));
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(common::os_error_message(errno));
    const int ready = wait_for(fd_, POLLOUT, timeout);
    if (ready == 0) return std::unexpected(std::string("send timed out"));
    if (ready < 0) return std::unexpected(common::os_error_message(errno));
  }
  return {};
}

}  // namespace pocklet_sync::transport
