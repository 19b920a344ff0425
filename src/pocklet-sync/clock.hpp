#pragma once
// The worker's sense of time: the reply time-outs and the state entry times read `now`, the
// loop's pause goes through `sleep_for`. Tests substitute a clock they move by hand, so a
// 15-second time-out needs no real waiting.

#include <chrono>
#include <memory>

namespace pocklet_sync {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The monotonic system clock and a real sleep (resumed after interruptions).
std::shared_ptr<Clock> steady_clock();

}  // namespace pocklet_sync
