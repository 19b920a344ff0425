#include "pocklet-device/session_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>
#include <span>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "common/os_error.hpp"
#include "platform/private_folder.hpp"
#include "platform/random_bytes.hpp"

namespace pocklet_device {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "pocklet_device::spawn";
constexpr std::string_view kPrefix = "s-";
constexpr std::size_t kNameBytes = 6;

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const auto b : bytes) text += fmt::format("{:02x}", b);
  return text;
}

std::string os_failure(const fs::path& path, int error) {
  return fmt::format("{}: {}", path.string(), common::os_error_text(error));
}

// An open folder with `operation` (flock's) done on it; the errno of what failed. A symbolic
// link is never followed.
std::expected<platform::UniqueFd, int> lock_folder(const fs::path& folder, int operation) {
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  while (::flock(fd.get(), operation) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return fd;
}

// Removes a session folder and what it holds. Its helper may still be ending and removing its
// socket file meanwhile: a file that vanishes under the removal is no failure, and the removal
// goes on with the rest.
std::error_code remove_folder(const fs::path& folder) {
  std::error_code ec;
  for (int attempt = 0; attempt < 3; ++attempt) {
    fs::remove_all(folder, ec);
    if (ec != std::errc::no_such_file_or_directory) break;
  }
  return ec;
}

// Removes the session folders of `runtime_dir` that no process holds. The caller holds the
// runtime folder's lock.
void sweep(const fs::path& runtime_dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(runtime_dir, ec)) {
    const fs::path folder = entry.path();
    if (!folder.filename().string().starts_with(kPrefix) || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    auto held = lock_folder(folder, LOCK_EX | LOCK_NB);
    if (!held) continue;  // its owner is still there (or it went meanwhile)
    const std::error_code removed = remove_folder(folder);
    if (removed) {
      common::log::debug(kTarget, "cannot remove abandoned helper session folder {}: {}", folder.string(),
                         removed.message());
    } else {
      common::log::debug(kTarget, "removed abandoned helper session folder {}", folder.string());
    }
  }
}

}  // namespace

std::expected<SessionFolder, std::string> SessionFolder::create(const fs::path& runtime_dir) {
  // The runtime folder and the product folder above it are checked as they are opened, so
  // the session and its token never land in a folder another user made or can change.
  auto runtime = platform::make_runtime_folder(runtime_dir);
  if (!runtime) return std::unexpected(platform::runtime_dir_error_text(runtime.error()));
  while (::flock(runtime->fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(os_failure(runtime_dir, errno));
  }
  sweep(runtime_dir);

  auto name = platform::random_bytes(kNameBytes);
  if (!name) return std::unexpected(common::os_error_text(name.error()));
  auto folder = platform::make_own_folder_in(*runtime, std::string(kPrefix) + hex(*name));
  if (!folder) return std::unexpected(platform::runtime_dir_error_text(folder.error()));
  SessionFolder made(folder->path, {});
  while (::flock(folder->fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return std::unexpected(os_failure(folder->path, errno));
  }
  made.lock_ = std::move(folder->fd);
  return made;
}

SessionFolder::SessionFolder(SessionFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}

SessionFolder& SessionFolder::operator=(SessionFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void SessionFolder::remove() {
  if (path_.empty()) return;
  const std::error_code ec = remove_folder(path_);
  if (ec) common::log::debug(kTarget, "cannot remove helper session folder {}: {}", path_.string(), ec.message());
  path_.clear();
  lock_.reset();
}

}  // namespace pocklet_device
