#pragma once
// Broken pipes are errors, never signals: every program ignores SIGPIPE from its start,
// and every socket send passes MSG_NOSIGNAL so libraries stay safe even without that.

#include <sys/types.h>

#include <cstddef>

namespace platform {

// Sets SIGPIPE to ignored for the whole process. Call first thing in main.
void ignore_sigpipe();

// send(2) with MSG_NOSIGNAL, retried on EINTR. Returns what send returns.
ssize_t send_nosignal(int fd, const void* data, std::size_t length);

// Sends all bytes (retrying short sends). Returns 0, or -1 with errno set.
int send_all(int fd, const void* data, std::size_t length);

}  // namespace platform
