#include "device-helper/watch.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace device_helper {
namespace {

constexpr auto kWatchInterval = std::chrono::seconds(2);

std::mutex& transfer_lock() {
  static std::mutex lock;
  return lock;
}

// Set by the watch before it waits for the transfer lock.
std::atomic<bool> client_gone{false};

}  // namespace

std::unique_lock<std::mutex> hold_transfer_lock() {
  std::unique_lock hold(transfer_lock());
  if (client_gone.load()) ::_exit(0);  // between two calls: no transfer is under way
  return hold;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

ClientWatch::~ClientWatch() {
  {
    std::lock_guard hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ClientWatch::start(pid_t pid) {
  try {
    thread_ = std::thread(&ClientWatch::run, this, pid);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void ClientWatch::run(pid_t pid) {
  std::unique_lock hold(mutex_);
  for (;;) {
    if (stopping_) return;
    if (!process_exists(pid)) break;
    wake_.wait_for(hold, kWatchInterval, [this] { return stopping_; });
  }
  // Still holding the watch's own lock, so the owner cannot be tidying up meanwhile; holding
  // the transfer lock until the process is gone keeps the main thread out of the library.
  client_gone.store(true);
  transfer_lock().lock();
  ::_exit(0);
}

}  // namespace device_helper
