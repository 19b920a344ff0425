#include "platform/current_exe.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {

std::expected<std::filesystem::path, int> current_exe() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    // The link may have been cut at the buffer's end: try again with more room.
    if (buffer.size() >= 65536) return std::unexpected(ENAMETOOLONG);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
