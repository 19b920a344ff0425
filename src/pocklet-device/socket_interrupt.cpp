#include "pocklet-device/socket_interrupt.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <utility>

#include "platform/unique_fd.hpp"

namespace pocklet_device {

struct SocketInterrupt::State {
  std::mutex mutex;
  bool interrupted = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, platform::UniqueFd> sockets;  // duplicates of the watched sockets
};

SocketInterrupt::SocketInterrupt() : state_(std::make_shared<State>()) {}

SocketInterrupt::Watch SocketInterrupt::watch(int fd) const {
  if (fd < 0) return {};
  platform::UniqueFd duplicate(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!duplicate) return {};
  std::lock_guard lock(state_->mutex);
  if (state_->interrupted) {
    (void)::shutdown(duplicate.get(), SHUT_RDWR);
    return {};
  }
  const std::uint64_t id = state_->next_id++;
  state_->sockets.emplace(id, std::move(duplicate));
  return Watch(state_, id);
}

void SocketInterrupt::interrupt() const {
  std::lock_guard lock(state_->mutex);
  state_->interrupted = true;
  for (const auto& [id, socket] : state_->sockets) (void)::shutdown(socket.get(), SHUT_RDWR);
}

bool SocketInterrupt::interrupted() const {
  std::lock_guard lock(state_->mutex);
  return state_->interrupted;
}

SocketInterrupt::Watch::Watch(Watch&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

SocketInterrupt::Watch& SocketInterrupt::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

SocketInterrupt::Watch::~Watch() { stop(); }

bool SocketInterrupt::Watch::interrupted() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->interrupted;
}

void SocketInterrupt::Watch::stop() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sockets.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

}  // namespace pocklet_device
