#pragma once
// The launcher's short-lived threads (the update check, account requests, the community
// link's opener) are owned here and joined when the owner goes, so none of them runs on
// while the window or the program's statics are torn down.
//
// Dropping the owner first asks every task to stop, then joins them all. Each task watches
// the stop token at its waits: a transfer or connection in progress ends at once, an opener
// is no longer waited for. What a task writes is never cut short: the update check stops
// only while it talks to the network, and a run that is already changing the install tree
// finishes first. A name lookup in progress cannot be interrupted and ends by the system
// resolver's own time-out.
//
// A closing program must not wait on such a lookup, or on anything else no stop reaches:
// stop_and_join waits a short grace for the tasks, then only for those that must finish, and
// says whether a blocked one is left (the program then ends without joining it).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace game_launcher {

class BackgroundWork {
 public:
  BackgroundWork() = default;
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
  ~BackgroundWork();

  // Runs `body` on a new thread with the owner's stop token; threads of tasks that have
  // ended are joined first. False when the system refused a thread (nothing runs then).
  bool start(std::function<void(std::stop_token)> body);

  // Called from inside a task: from here on it must run to its end (it is changing files
  // that a cut would leave half done), so stop_and_join waits for it however long it takes.
  // Nothing when the calling thread is not a task's.
  static void must_finish();

  // Asks every task to stop; joins each that ends within `grace`, and each that must finish
  // whenever it ends. True when every task was joined. False when a task is still running,
  // blocked where no stop reaches it: it stays, and dropping the owner would wait for it, so
  // the caller ends the process instead.
  bool stop_and_join(std::chrono::milliseconds grace);

  // The number of tasks whose body has not returned yet.
  std::size_t running() const;

 private:
  struct TaskState {
    std::atomic<bool> done{false};
    std::atomic<bool> must_finish{false};
  };
  struct Task {
    std::thread thread;
    std::shared_ptr<TaskState> state;
  };
  // Where a task says it has ended, under whose mutex `done` is set.
  struct Ends {
    std::mutex mutex;
    std::condition_variable changed;
  };
  // Joins the tasks whose body has returned; the caller holds mutex_.
  void join_ended();

  std::stop_source stop_;
  std::shared_ptr<Ends> ends_ = std::make_shared<Ends>();
  mutable std::mutex mutex_;
  std::vector<Task> tasks_;
};

}  // namespace game_launcher
