#include "platform/peer_cred.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace platform {

std::expected<PeerCredentials, int> peer_credentials(int socket_fd) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::unexpected(errno);
  return PeerCredentials{cred.pid, cred.uid};
}

std::expected<uid_t, int> peer_uid(int socket_fd) {
  auto peer = peer_credentials(socket_fd);
  if (!peer) return std::unexpected(peer.error());
  return peer->uid;
}

}  // namespace platform
