#include "game-launcher/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/os_error.hpp"
#include "update-client/entry_apply.hpp"

namespace game_launcher {

namespace fs = std::filesystem;

std::string lock_error_text(const LockError& error) {
  switch (error.failure) {
    case LockFailure::HeldElsewhere:
      return "another Pocklet Tessarine launcher is already running; exiting";
    case LockFailure::Folder:
      return fmt::format("cannot create the launcher's state folder {}: {}", error.path.string(),
                         common::os_error_message(error.error));
    case LockFailure::Open:
      return fmt::format("cannot open the launcher lock {}: {}", error.path.string(), common::os_error_message(error.error));
    case LockFailure::Request:
      return fmt::format("cannot lock {}: {}", error.path.string(), common::os_error_message(error.error));
  }
  return "cannot take the launcher lock";
}

std::expected<platform::UniqueFd, LockError> take_instance_lock(const fs::path& state_dir) {
  const fs::path path = state_dir / kLockFileName;
  if (auto made = update_client::ensure_dir(path.parent_path()); !made) {
    return std::unexpected(LockError{LockFailure::Folder, path.parent_path(), made.error().value()});
  }
  // Neither truncated nor opened through a link: a link planted as launcher.lock would have
  // the open empty (or create) a file of the user's elsewhere. Its content is never used.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(LockError{LockFailure::Open, path, errno});
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return std::unexpected(LockError{LockFailure::HeldElsewhere, path, 0});
    return std::unexpected(LockError{LockFailure::Request, path, error});
  }
  return fd;
}

LockDecision decide_instance_lock(const fs::path& state_dir) {
  auto lock = take_instance_lock(state_dir);
  if (lock) return {std::move(*lock), std::nullopt, {}};
  std::string message = lock_error_text(lock.error());
  if (lock.error().failure == LockFailure::HeldElsewhere) {
    common::log::warn("game_launcher", "{}", message);
    return {{}, 0, std::move(message)};
  }
  common::log::error("game_launcher", "{}", message);
  return {{}, 1, std::move(message)};
}

}  // namespace game_launcher
