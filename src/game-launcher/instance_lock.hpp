#pragma once
// The single-instance lock: "launcher.lock" in the update state folder, held by an exclusive
// advisory lock on its open descriptor for the life of the process (or until the relaunch
// closes it). The descriptor is close-on-exec, so the programs the launcher starts never hold
// the lock after it exits.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/unique_fd.hpp"

namespace game_launcher {

inline constexpr const char* kLockFileName = "launcher.lock";

enum class LockFailure {
  HeldElsewhere,  // another process holds the lock: another launcher runs on this root
  Folder,         // the state folder could not be created
  Open,           // the lock file could not be opened or created
  Request,        // the lock request failed for another reason than being held
};

struct LockError {
  LockFailure failure;
  std::filesystem::path path;  // the folder or lock file concerned
  std::error_code code;        // why; none for HeldElsewhere
};

// The user-facing text of a lock failure.
std::string lock_error_text(const LockError& error);

// Creates the state folder, opens (creating it 0666 before the mask, never truncating; a
// symbolic link, a FIFO or a folder under the name is an Open failure, at once) and locks
// state_dir/"launcher.lock" without waiting.
std::expected<platform::UniqueFd, LockError> take_instance_lock(const std::filesystem::path& state_dir);

// What start-up does with the result: the lock to keep, or the exit status with the record
// already written (a warning and 0 when another launcher runs; an error and 1 otherwise) and
// its text.
struct LockDecision {
  platform::UniqueFd lock;
  std::optional<int> exit_status;
  std::string message;
};
LockDecision decide_instance_lock(const std::filesystem::path& state_dir);

}  // namespace game_launcher
