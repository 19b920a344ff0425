#pragma once
// The sync engine's test driver (tests/pocklet-sync) run as a child for a whole session as
// "alice" against the scripted world server, while the window keeps drawing frames as it
// would for a user.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "headless.hpp"
#include "platform/child_guard.hpp"
#include "test-paths/test_paths.hpp"

namespace desktop_test {

// The driver's wait status, or why there is none.
inline std::expected<int, std::string> run_sync_driver(Headless& window, std::uint16_t server_port,
                                                       const std::filesystem::path& exe_dir) {
  auto driver = platform::spawn({(test_paths::binary_dir() / "tests/pocklet-sync/sync_session_driver").string(), "--server",
                                 "127.0.0.1:" + std::to_string(server_port), "--handheld", "library", "--user",
                                 "alice", "--password", "s3cret", "--exe-dir", exe_dir.string()},
                                {});
  if (!driver) return std::unexpected("the sync session driver did not start");
  std::optional<int> status;
  const bool ended = window.frames_until([&] {
    auto state = driver->poll();
    if (state && *state == platform::ChildState::Exited) status = driver->exit_status();
    return !state || status.has_value();
  }, std::chrono::seconds(180));
  if (!ended) return std::unexpected("the sync session did not end");
  if (!status) return std::unexpected("the sync session driver's state could not be read");
  return *status;
}

}  // namespace desktop_test
