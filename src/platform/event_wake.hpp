#pragma once
// An eventfd for a thread that sleeps in poll(): any thread rings it, and the sleeper wakes
// until it clears it. Rings while it is set are one.

#include "platform/unique_fd.hpp"

namespace platform {

class EventWake {
 public:
  // Rings the descriptor it was made with (nothing for -1); safe from any thread and in a
  // stop callback.
  struct Ring {
    int fd;
    void operator()() const noexcept;
  };

  EventWake();
  EventWake(const EventWake&) = delete;
  EventWake& operator=(const EventWake&) = delete;

  // Close-on-exec and non-blocking, to add to a poll set with POLLIN; -1 when none could be
  // made, which poll() ignores, so a sleeper then needs a time-out of its own.
  int fd() const { return fd_.get(); }
  // A ring for hooks that run elsewhere; it must not outlive this object.
  Ring ring() const { return Ring{fd_.get()}; }
  void clear() const;

 private:
  UniqueFd fd_;
};

}  // namespace platform
