#pragma once
// The process at the other end of a connected UNIX-domain socket (SO_PEERCRED; the kernel
// records it at connect time, or for the connecting side when the peer listened, so the peer
// cannot forge it).

#include <sys/types.h>

#include <expected>

namespace platform {

struct PeerCredentials {
  pid_t pid = 0;  // the process that connected, or that listened on the socket connected to
  uid_t uid = 0;  // its effective user id at that time
};

// The peer's process and effective user id, or the errno of the failed query.
std::expected<PeerCredentials, int> peer_credentials(int socket_fd);

// The peer's effective user id, or the errno of the failed query.
std::expected<uid_t, int> peer_uid(int socket_fd);

}  // namespace platform
