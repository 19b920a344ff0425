#include "platform/read_exact.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace platform {

namespace {

// One read into what is still missing, moving `out` and `length` on. Says why the whole read
// must stop, or nothing when it should go on (an interrupted read just goes on).
std::optional<ReadError> read_once(int fd, std::uint8_t*& out, std::size_t& length, bool again_is_error) {
  const ssize_t n = ::read(fd, out, length);
  if (n > 0) {
    out += n;
    length -= static_cast<std::size_t>(n);
    return std::nullopt;
  }
  if (n == 0) return ReadError{0};
  if (errno == EINTR || (errno == EAGAIN && !again_is_error)) return std::nullopt;
  return ReadError{errno};
}

}  // namespace

std::expected<void, ReadError> read_exact(int fd, void* data, std::size_t length) {
  auto* out = static_cast<std::uint8_t*>(data);
  while (length > 0) {
    if (auto stopped = read_once(fd, out, length, /*again_is_error=*/true)) return std::unexpected(*stopped);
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
    // poll may call a socket readable that then has nothing: EAGAIN only means poll again.
    if (auto stopped = read_once(fd, out, length, /*again_is_error=*/false)) return std::unexpected(*stopped);
  }
  return {};
}

}  // namespace platform
