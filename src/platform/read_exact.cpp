#include "platform/read_exact.hpp"

#include <unistd.h>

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

}  // namespace platform
