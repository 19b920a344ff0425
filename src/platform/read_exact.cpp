#include "platform/read_exact.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace platform {

std::expected<void, ReadError> read_exact(int fd, void* data, std::size_t length) {
  auto* out = static_cast<std::uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = ::read(fd, out, length);
    if (n > 0) {
      out += n;
      length -= static_cast<std::size_t>(n);
    } else if (n == 0) {
      return std::unexpected(ReadError{0});
    } else if (errno != EINTR) {
      return std::unexpected(ReadError{errno});
    }
  }
  return {};
}

std::expected<void, ReadError> read_exact(int fd, void* data, std::size_t length,
                                          std::chrono::steady_clock::time_point deadline) {
  auto* out = static_cast<std::uint8_t*>(data);
  while (length > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(ReadError{ETIMEDOUT});
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) return std::unexpected(ReadError{errno});
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, out, length);
    if (n > 0) {
      out += n;
      length -= static_cast<std::size_t>(n);
    } else if (n == 0) {
      return std::unexpected(ReadError{0});
    } else if (errno != EINTR && errno != EAGAIN) {
      return std::unexpected(ReadError{errno});
    }
  }
  return {};
}

}  // namespace platform
