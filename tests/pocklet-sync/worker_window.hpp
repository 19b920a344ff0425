#pragma once
// The sync window's side of the session worker for tests: the two channel ends, the worker
// thread on the real 10 ms loop, and the close a window makes (interrupt, Quit, join).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pocklet-sync/session.hpp"

namespace sync_test {

class WorkerWindow {
 public:
  explicit WorkerWindow(pocklet_sync::session::SyncSession session) : interrupt_(session.door.interrupt()) {
    auto [command_tx, command_rx] = common::channel<pocklet_sync::SyncCommand>();
    auto [event_tx, event_rx] = common::channel<pocklet_sync::SyncEvent>();
    commands_ = std::move(command_tx);
    events_ = std::move(event_rx);
    worker_ = std::thread([rx = std::move(command_rx), tx = std::move(event_tx), s = std::move(session)]() mutable {
      pocklet_sync::session::sync_worker_main(std::move(rx), std::move(tx), std::move(s));
    });
  }
  ~WorkerWindow() {
    if (worker_.joinable()) quit();
  }
  WorkerWindow(const WorkerWindow&) = delete;
  WorkerWindow& operator=(const WorkerWindow&) = delete;

  void send(pocklet_sync::SyncCommand command) { ASSERT_TRUE(commands_.send(std::move(command)).has_value()); }

  // Drains events until one is named `name` (20 s at most); answers like a user when
  // `answer` is set.
  bool wait_for(const std::string& name, bool answer = true) {
    using namespace std::chrono_literals;
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
      auto event = events_.recv_for(20ms);
      if (!event) continue;
      seen.push_back(pocklet_sync::describe(*event));
      if (answer && seen.back() == "ConfirmAttached") send(pocklet_sync::SyncCommand::Continue{});
      if (answer && seen.back() == "CredentialsRequired") {
        send(pocklet_sync::SyncCommand::Credentials{"alice", "s3cret"});
      }
      if (seen.back() == name) return true;
    }
    return false;
  }

  void quit() {
    send(pocklet_sync::SyncCommand::Quit{});
    worker_.join();
  }
  // What the window does when it closes: ends the device exchange the worker may be blocked
  // in, sends Quit and joins. How long that took, or nullopt when the worker still ran after
  // `limit`; it is then joined once `release` has let its exchange go.
  std::optional<std::chrono::steady_clock::duration> close(std::chrono::steady_clock::duration limit,
                                                           const std::function<void()>& release) {
    const auto start = std::chrono::steady_clock::now();
    auto closed = std::async(std::launch::async, [this] {
      interrupt_.interrupt();
      quit();
    });
    if (closed.wait_for(limit) == std::future_status::ready) return std::chrono::steady_clock::now() - start;
    release();
    closed.wait();
    return std::nullopt;
  }
  bool joined() const { return !worker_.joinable(); }
  void drop_event_receiver() { events_ = common::Receiver<pocklet_sync::SyncEvent>(); }

  std::vector<std::string> seen;

 private:
  pocklet_device::SocketInterrupt interrupt_;
  pocklet_sync::CommandSender commands_;
  pocklet_sync::EventReceiver events_;
  std::thread worker_;
};

}  // namespace sync_test
