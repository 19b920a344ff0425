#pragma once
// The watch thread ends the helper when the client process is gone, but never while a call
// that reaches the USB device is under way: an interrupted page write can leave a flash page
// half written. The main thread holds the transfer lock around each such call; the watch
// thread takes the lock and ends the process with _exit while holding it, so no exit
// handler runs while another thread may still be inside the library.

#include <sys/types.h>

#include <mutex>

namespace device_helper {

// The lock around every library call that may reach the USB device.
std::mutex& transfer_lock();

// True while the process exists: the null signal is delivered, or refused for lack of
// permission. 0 and negative ids keep their system meaning (process groups).
bool process_exists(pid_t pid);

// Starts the detached watch thread. Returns false when the thread could not be created.
bool start_watch_thread(pid_t pid);

}  // namespace device_helper
