#include "platform/child_guard.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/stop_wake.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace platform {

ChildGuard::ChildGuard(ChildGuard&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::move(other.status_)) {}

ChildGuard& ChildGuard::operator=(ChildGuard&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::move(other.status_);
  }
  return *this;
}

ChildGuard::~ChildGuard() { kill_and_reap(); }

std::expected<ChildState, int> ChildGuard::poll() {
  if (pid_ <= 0) return ChildState::Exited;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return ChildState::Running;
    if (r == pid_) {
      status_ = status;
      pid_ = -1;
      return ChildState::Exited;
    }
    if (errno == EINTR) continue;
    return std::unexpected(errno);
  }
}

std::expected<int, int> ChildGuard::wait() {
  if (pid_ <= 0) {
    if (status_) return *status_;
    return std::unexpected(ECHILD);
  }
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) == pid_) break;
    if (errno != EINTR) return std::unexpected(errno);
  }
  status_ = status;
  pid_ = -1;
  return status;
}

std::expected<std::optional<int>, int> ChildGuard::wait_unless_stopped(std::stop_token stop) {
  if (pid_ <= 0) {
    if (status_) return status_;
    return std::unexpected(ECHILD);
  }
  StopWake wake(std::move(stop));
  // A pidfd becomes readable when the child exits; a kernel without them is asked again
  // every 20 ms.
  const UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  for (;;) {
    auto state = poll();
    if (!state) return std::unexpected(state.error());
    if (*state == ChildState::Exited) return status_;
    if (wake.stop_requested()) return std::nullopt;
    pollfd entries[2] = {{exited.get(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    (void)::poll(entries, 2, exited ? -1 : 20);
  }
}

std::expected<std::optional<int>, int> ChildGuard::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0) {
    if (status_) return status_;
    return std::unexpected(ECHILD);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // As in wait_unless_stopped: a pidfd becomes readable when the child exits.
  const UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  for (;;) {
    auto state = poll();
    if (!state) return std::unexpected(state.error());
    if (*state == ChildState::Exited) return status_;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{exited.get(), POLLIN, 0};
    (void)::poll(&entry, 1, static_cast<int>(exited ? left.count() : std::min<std::int64_t>(left.count(), 20)));
  }
}

void ChildGuard::kill_and_reap() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  pid_ = -1;
}

pid_t ChildGuard::release() { return std::exchange(pid_, -1); }

std::expected<ChildGuard, int> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return std::unexpected(EINVAL);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Environment: the current one with the extra entries replacing same-named ones.
  std::vector<std::string> env_storage;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& extra : options.extra_env) {
      if (extra.compare(0, name.size(), name) == 0) replaced = true;
    }
    if (!replaced) env_storage.push_back(entry);
  }
  for (const auto& extra : options.extra_env) env_storage.push_back(extra);
  std::vector<char*> env;
  for (auto& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
  if (options.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, 0);
  if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
  if (options.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, 2);

  // The child starts with default signal dispositions (SIGPIPE is ignored in the parent).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const bool search = std::strchr(args[0], '/') == nullptr;
  const int rc = search ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data())
                        : posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(rc);
  return ChildGuard(pid);
}

}  // namespace platform
