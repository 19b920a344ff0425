#include "platform/random_bytes.hpp"

#include <sys/random.h>

#include <cerrno>

namespace platform {

std::expected<std::vector<std::uint8_t>, int> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace platform
