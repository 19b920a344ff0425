#pragma once
// A stand-in for the session worker: it hands its event sender to the test, so the test puts
// events straight onto the window's channel, and records every command the window sends.

#include "pocklet-sync-gui/sync_app.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace pocklet_sync_gui::testing {

struct TestWorker {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<pocklet_sync::EventSender> events;
  std::vector<pocklet_sync::SyncCommand> commands;
  bool ended = false;

  void send(pocklet_sync::SyncEvent event) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return events.has_value(); });
    (void)events->send(std::move(event));
  }
  std::vector<pocklet_sync::SyncCommand> received() {
    std::lock_guard lock(mutex);
    return commands;
  }
  // Waits (up to 5 s) until `count` commands have arrived.
  std::vector<pocklet_sync::SyncCommand> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return commands.size() >= count; });
    return commands;
  }
};

inline WorkerMain test_worker_main(std::shared_ptr<TestWorker> worker) {
  return [worker](pocklet_sync::CommandReceiver commands, pocklet_sync::EventSender events,
                  pocklet_sync::SyncSettings, pocklet_device::SocketInterrupt) {
    {
      std::lock_guard lock(worker->mutex);
      worker->events = std::move(events);
    }
    worker->changed.notify_all();
    for (;;) {
      auto command = commands.recv();
      if (!command) break;
      const bool quit = std::holds_alternative<pocklet_sync::SyncCommand::Quit>(command->kind);
      {
        std::lock_guard lock(worker->mutex);
        worker->commands.push_back(std::move(*command));
        if (quit) {
          worker->events.reset();
          worker->ended = true;
        }
      }
      worker->changed.notify_all();
      if (quit) break;
    }
  };
}

template <class K>
bool is(const pocklet_sync::SyncCommand& c) {
  return std::holds_alternative<K>(c.kind);
}

}  // namespace pocklet_sync_gui::testing
