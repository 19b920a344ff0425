#include "game-launcher/background_work.hpp"

#include <algorithm>
#include <system_error>

namespace game_launcher {

namespace {

// The state of the task that runs on this thread, for must_finish.
thread_local std::atomic<bool>* this_task_must_finish = nullptr;

}  // namespace

BackgroundWork::~BackgroundWork() {
  stop_.request_stop();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (Task& task : tasks) task.thread.join();
}

void BackgroundWork::join_ended() {
  std::erase_if(tasks_, [](Task& task) {
    if (!task.state->done.load()) return false;
    task.thread.join();  // its body has returned: the thread is ending
    return true;
  });
}

bool BackgroundWork::start(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mutex_);
  join_ended();
  auto state = std::make_shared<TaskState>();
  tasks_.reserve(tasks_.size() + 1);  // so keeping the started thread cannot fail
  try {
    std::thread thread([body = std::move(body), stop = stop_.get_token(), state, ends = ends_] {
      this_task_must_finish = &state->must_finish;
      body(stop);
      {
        std::lock_guard ended(ends->mutex);
        state->done.store(true);
      }
      ends->changed.notify_all();
    });
    tasks_.push_back(Task{std::move(thread), std::move(state)});
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void BackgroundWork::must_finish() {
  if (this_task_must_finish != nullptr) this_task_must_finish->store(true);
}

bool BackgroundWork::stop_and_join(std::chrono::milliseconds grace) {
  stop_.request_stop();
  std::lock_guard lock(mutex_);
  {
    const auto every_task = [&](auto holds) {
      return std::ranges::all_of(tasks_, [&](const Task& task) { return holds(*task.state); });
    };
    std::unique_lock wait(ends_->mutex);
    ends_->changed.wait_for(wait, grace, [&] { return every_task([](const TaskState& s) { return s.done.load(); }); });
    // Past the grace only a task that must finish is waited for, however long it takes.
    ends_->changed.wait(
        wait, [&] { return every_task([](const TaskState& s) { return s.done.load() || !s.must_finish.load(); }); });
  }
  join_ended();
  return tasks_.empty();
}

std::size_t BackgroundWork::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const Task& task) { return !task.state->done.load(); }));
}

}  // namespace game_launcher
