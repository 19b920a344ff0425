#include "game-launcher/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/regular_file.hpp"
#include "update-client/entry_apply.hpp"

namespace game_launcher {

namespace fs = std::filesystem;

std::string lock_error_text(const LockError& error) {
  switch (error.failure) {
    case LockFailure::HeldElsewhere:
      return "another Pocklet Tessarine launcher is already running; exiting";
    case LockFailure::Folder:
      return fmt::format("cannot create the launcher's state folder {}: {}", error.path.string(), error.code.message());
    case LockFailure::Open:
      return fmt::format("cannot open the launcher lock {}: {}", error.path.string(), error.code.message());
    case LockFailure::Request:
      return fmt::format("cannot lock {}: {}", error.path.string(), error.code.message());
  }
  return "cannot take the launcher lock";
}

std::expected<platform::UniqueFd, LockError> take_instance_lock(const fs::path& state_dir) {
  const fs::path path = state_dir / kLockFileName;
  if (auto made = update_client::ensure_dir(path.parent_path()); !made) {
    return std::unexpected(LockError{LockFailure::Folder, path.parent_path(), made.error()});
  }
  // A regular file only, neither truncated nor opened through a link (one planted as
  // launcher.lock would have the open create a file of the user's elsewhere) nor waited on (a
  // FIFO would hold the launcher before its window). Its content is never used.
  auto opened = common::open_regular_file(path, O_WRONLY | O_CREAT, 0666);
  if (!opened) return std::unexpected(LockError{LockFailure::Open, path, opened.error()});
  platform::UniqueFd fd = std::move(*opened);
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return std::unexpected(LockError{LockFailure::HeldElsewhere, path, {}});
    return std::unexpected(LockError{LockFailure::Request, path, std::error_code(error, std::generic_category())});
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
