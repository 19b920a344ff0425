#pragma once
// The user id of the process at the other end of a connected UNIX-domain socket
// (SO_PEERCRED; the kernel records it at connect time, so the peer cannot forge it).

#include <sys/types.h>

#include <expected>

namespace platform {

// The peer's effective user id, or the errno of the failed query.
std::expected<uid_t, int> peer_uid(int socket_fd);

}  // namespace platform
