#pragma once
// Who listens on a device helper's socket. The token goes only to the helper this program
// started: a set-user-ID helper keeps the process id of the child that was started (exec
// does not change it), and it listens after dropping to the user who started it. Anything
// else on the socket (another user's process that took the session folder, or any other
// process, even one of root's) is refused before a byte is sent.

#include <sys/types.h>

#include <expected>
#include <string>

namespace pocklet_device {

// Nothing when the peer of the connected `stream_fd` is process `helper_pid`; else why not,
// as words for the log, e.g. "the process listening on its socket is process 812 of user
// 65534, not the helper that was started (process 790)".
std::expected<void, std::string> check_helper_peer(int stream_fd, pid_t helper_pid);

}  // namespace pocklet_device
