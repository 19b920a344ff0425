#include "pocklet-device/helper_peer.hpp"

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "platform/peer_cred.hpp"

namespace pocklet_device {

std::expected<void, std::string> check_helper_peer(int stream_fd, pid_t helper_pid) {
  auto peer = platform::peer_credentials(stream_fd);
  if (!peer) {
    return std::unexpected(
        fmt::format("the process listening on its socket cannot be told: {}", common::os_error_text(peer.error())));
  }
  // The child is not reaped before this check, so its process id cannot have been reused.
  if (helper_pid > 0 && peer->pid == helper_pid) return {};
  return std::unexpected(fmt::format(
      "the process listening on its socket is process {} of user {}, not the helper that was started (process {})",
      peer->pid, peer->uid, helper_pid));
}

}  // namespace pocklet_device
