#pragma once
// Multi-producer, single-consumer channel between a window and its worker thread.
// Senders are copyable; the channel knows when every sender or the receiver is gone,
// so a worker can end when its window drops the command sender and vice versa.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace common {

enum class RecvError { Empty, Disconnected, Timeout };
enum class SendError { Disconnected, Full };

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0 = unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::function<void()> on_ready;  // see Receiver::on_ready
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues the value; fails when the receiver is gone or a bounded channel is full.
  std::expected<void, SendError> send(T value) const {
    if (!state_) return std::unexpected(SendError::Disconnected);
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(SendError::Disconnected);
      if (state_->capacity != 0 && state_->queue.size() >= state_->capacity) return std::unexpected(SendError::Full);
      state_->queue.push_back(std::move(value));
      if (state_->on_ready) state_->on_ready();
    }
    state_->ready.notify_one();
    return {};
  }

  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0 && state_->on_ready) state_->on_ready();
    }
    state_->ready.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Takes the oldest value without waiting: Empty when none is queued, Disconnected when
  // none is queued and every sender is gone.
  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // Waits for a value until every sender is gone.
  std::expected<T, RecvError> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take_locked();
  }

  // Waits at most `timeout`; Timeout when nothing arrived.
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    const bool woke =
        state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!woke) return std::unexpected(RecvError::Timeout);
    return take_locked();
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Calls `hook` whenever a value is queued and when the last sender goes, so a consumer
  // that waits on something else as well (several channels, a timer) can be woken. It runs
  // on the sending thread under the channel's lock: it must be quick and must not touch this
  // channel.
  void on_ready(std::function<void()> hook) {
    std::lock_guard lock(state_->mutex);
    state_->on_ready = std::move(hook);
  }

  bool senders_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders > 0;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::expected<T, RecvError> take_locked() {
    if (state_->queue.empty()) {
      return std::unexpected(state_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
    }
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
    state_->on_ready = nullptr;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// An unbounded channel (capacity 0) or one that refuses values past `capacity`.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = 0) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace common
