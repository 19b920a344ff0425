#pragma once
// The watch thread ends the helper when the client process is gone, but never while a call
// that reaches the USB device is under way: an interrupted page write can leave a flash page
// half written. The main thread holds the transfer lock around each such call; the watch
// thread takes the lock and ends the process with _exit while holding it, so no exit
// handler runs while another thread may still be inside the library. Whichever of the two
// threads takes the lock first once the client is gone ends the process.

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace device_helper {

// Held around every library call that may reach the USB device. Once the watch has found
// the client gone, taking it ends the process instead (status 0): the lock is free only
// between two calls, and a main thread that takes it again at once for the next page would
// otherwise keep the waiting watch out for a whole series of writes.
[[nodiscard]] std::unique_lock<std::mutex> hold_transfer_lock();

// True while the process exists: the null signal is delivered, or refused for lack of
// permission. 0 and negative ids keep their system meaning (process groups).
bool process_exists(pid_t pid);

// Watches one process from its own thread while the owner serves. The owner's scope is the
// session: dropping the watch stops the thread and joins it, so once the session is over no
// watch can end the process while the helper tidies up. A client that vanishes during the
// session ends the process from the watch thread (exit status 0).
class ClientWatch {
 public:
  ClientWatch() = default;
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Starts watching `pid` every 2 seconds. False when the thread could not be created.
  bool start(pid_t pid);

 private:
  void run(pid_t pid);

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace device_helper
