#include "platform/signals.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <csignal>

namespace platform {

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

ssize_t send_nosignal(int fd, const void* data, std::size_t length) {
  for (;;) {
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

int send_all(int fd, const void* data, std::size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (length > 0) {
    const ssize_t n = send_nosignal(fd, bytes, length);
    if (n < 0) return -1;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace platform
