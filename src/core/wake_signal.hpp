#pragma once
// How the emulation thread sleeps between batches: until a deadline, or until something it
// must act on arrives (a command, a USB request, an infrared edge, a button or cable change),
// which wakes it at once. A wake that comes while the thread is running ends its next sleep
// without waiting, so nothing that arrives between two sleeps is missed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace core {

class WakeSignal {
 public:
  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    ready_.notify_one();
  }

  // Sleeps up to `ns` nanoseconds of the steady clock; returns early on a wake, which it
  // consumes. True when woken.
  bool sleep_for(std::uint64_t ns) {
    std::unique_lock lock(mutex_);
    const bool woken = ready_.wait_for(lock, std::chrono::nanoseconds(ns), [&] { return woken_; });
    woken_ = false;
    return woken;
  }

  // A hook for channels and shared words that wakes this signal for as long as it exists.
  static std::function<void()> hook(const std::shared_ptr<WakeSignal>& signal) {
    return [weak = std::weak_ptr<WakeSignal>(signal)] {
      if (auto s = weak.lock()) s->wake();
    };
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool woken_ = false;
};

}  // namespace core
