#pragma once
// Runs the real pocklet-device-helper program for a test: in a private temporary folder,
// with its standard error captured in a file, and connects to its socket.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_guard.hpp"
#include "platform/unique_fd.hpp"
#include "scratch/scratch.hpp"
#include "test-paths/test_paths.hpp"

namespace helper_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using pocklet_test::read_text;

inline const char* helper_path() { return test_paths::value("POCKLET_DEVICE_HELPER_PATH").c_str(); }

// A private folder under /tmp for one test: the helper's socket, token file and output.
class TempFolder : public pocklet_test::ScratchDir {
 public:
  TempFolder() : ScratchDir("pdh") {}
};

inline void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct HelperRun {
  platform::ChildGuard child;
  fs::path stderr_path;

  // Wait status of the helper, or nullopt when it is still running after `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto state = child.poll();
      if (state && *state == platform::ChildState::Exited) return child.exit_status();
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Exit code of a normal exit, -1 for anything else.
  int exit_code() {
    auto status = wait_for_exit();
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  std::string stderr_text() const { return read_text(stderr_path); }
};

inline HelperRun start_helper(const fs::path& folder, std::vector<std::string> args,
                              std::vector<std::string> env = {}, const std::string& program = helper_path()) {
  HelperRun run;
  run.stderr_path = folder / "helper.stderr";
  platform::UniqueFd err(::open(run.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  platform::SpawnOptions options;
  options.stderr_fd = err.get();
  options.extra_env = std::move(env);
  args.insert(args.begin(), program);
  auto child = platform::spawn(args, options);
  if (child) run.child = std::move(*child);
  return run;
}

// Connects to the helper's socket, retrying until it listens (or 10 seconds pass).
inline platform::UniqueFd connect_to(const fs::path& socket_path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// The socket file as it stands once the helper has narrowed its mode to `mode`: the helper
// binds first and narrows after, and a connection may already succeed in between. Waits up
// to 10 seconds; the last look's result (nullopt when there was no file).
inline std::optional<struct stat> socket_file_once_narrowed(const fs::path& socket_path, mode_t mode) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    struct stat st {};
    const bool there = ::lstat(socket_path.c_str(), &st) == 0;
    if ((there && (st.st_mode & 07777) == mode) || std::chrono::steady_clock::now() >= deadline) {
      return there ? std::optional<struct stat>(st) : std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline Bytes token_of(std::size_t n, std::uint8_t seed = 0x10) {
  Bytes token(n);
  for (std::size_t i = 0; i < n; ++i) token[i] = static_cast<std::uint8_t>(seed + i * 7);
  return token;
}

}  // namespace helper_test
