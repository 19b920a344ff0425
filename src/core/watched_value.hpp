#pragma once
// A value one thread writes and the emulation thread reads, with a hook called on every store
// that changes it, so a sleeping emulation thread wakes when the window presses a button or
// plugs the cable instead of finding out at its next look.

#include <atomic>
#include <functional>
#include <mutex>

namespace core {

template <class T>
class WatchedValue {
 public:
  WatchedValue(T value = T{}) : value_(value) {}  // NOLINT: converts, as the plain atomic did
  WatchedValue(const WatchedValue&) = delete;
  WatchedValue& operator=(const WatchedValue&) = delete;

  void store(T value, std::memory_order order = std::memory_order_seq_cst) {
    if (value_.exchange(value, order) == value) return;
    std::lock_guard lock(hook_mutex_);
    if (on_change_) on_change_();
  }
  T load(std::memory_order order = std::memory_order_seq_cst) const { return value_.load(order); }

  // Replaces the hook; empty clears it.
  void on_change(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex_);
    on_change_ = std::move(hook);
  }

 private:
  std::atomic<T> value_;
  std::mutex hook_mutex_;
  std::function<void()> on_change_;
};

}  // namespace core
