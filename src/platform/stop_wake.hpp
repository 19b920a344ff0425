#pragma once
// A descriptor that becomes readable once a stop is requested, so a thread waiting in poll()
// on a socket or a child also wakes at once when its owner asks it to end.

#include <stop_token>

#include "platform/event_wake.hpp"

namespace platform {

class StopWake {
 public:
  explicit StopWake(std::stop_token stop);
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;
  ~StopWake();

  // An eventfd (close-on-exec) to add to a poll set with POLLIN; -1 when none could be made,
  // which poll() ignores, so a waiter then only notices the stop at its next time-out.
  int fd() const { return wake_.fd(); }
  bool stop_requested() const { return stop_.stop_requested(); }

 private:
  EventWake wake_;
  std::stop_token stop_;
  std::stop_callback<EventWake::Ring> callback_;  // last: it may run (and use wake_) as soon as it exists
};

}  // namespace platform
