#include "device-helper/watch.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace device_helper {
namespace {

constexpr auto kWatchInterval = std::chrono::seconds(2);

[[noreturn]] void watch_loop(pid_t pid) {
  while (process_exists(pid)) std::this_thread::sleep_for(kWatchInterval);  // resumes after signals
  // Holding the lock until the process is gone keeps the main thread out of the library.
  transfer_lock().lock();
  ::_exit(0);
}

}  // namespace

std::mutex& transfer_lock() {
  static std::mutex lock;
  return lock;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool start_watch_thread(pid_t pid) {
  try {
    std::thread(watch_loop, pid).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace device_helper
