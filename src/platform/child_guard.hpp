#pragma once
// Started child processes. A ChildGuard owns one child: dropping it kills (SIGKILL) and
// reaps the child, so no path leaves a running child or a zombie behind.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace platform {

struct SpawnOptions {
  std::optional<std::filesystem::path> working_dir;
  // Extra "NAME=value" entries laid over the current environment.
  std::vector<std::string> extra_env;
  // Standard streams; -1 keeps the parent's. The child gets them as 0/1/2.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

enum class ChildState { Running, Exited };

class ChildGuard {
 public:
  ChildGuard() = default;
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(ChildGuard&& other) noexcept;
  ChildGuard& operator=(ChildGuard&& other) noexcept;
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard();

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }

  // Non-blocking check. Once it reports Exited the status is kept and the pid released.
  std::expected<ChildState, int> poll();
  // Blocks until the child exits; returns its wait status.
  std::expected<int, int> wait();
  // The same, but a stop requested meanwhile ends the wait at once with nothing; the child
  // then still runs and stays owned.
  std::expected<std::optional<int>, int> wait_unless_stopped(std::stop_token stop);
  // Waits at most `limit` for the child to exit: its wait status, or nothing while it still
  // runs (it stays owned).
  std::expected<std::optional<int>, int> wait_for(std::chrono::milliseconds limit);
  // The wait status once the child has been reaped.
  std::optional<int> exit_status() const { return status_; }
  // SIGKILL and reap now (what the destructor does).
  void kill_and_reap();
  // Gives up ownership without killing (for a child that must outlive the guard).
  pid_t release();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Starts `argv[0]` (looked up on PATH when it has no slash) with exactly these arguments.
// Every descriptor of the parent except the three standard ones stays behind (they are
// close-on-exec). Returns the guard, or the errno of the failed start.
std::expected<ChildGuard, int> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

}  // namespace platform
