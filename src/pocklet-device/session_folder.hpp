#pragma once
// A device helper's private session folder: "s-<12 hex digits>" (6 random bytes) in the
// program's runtime folder, mode 0700, holding the token and the helper's socket while one
// helper session lasts.
//
// The process that makes a folder holds a lock (flock) on it for as long as it owns it, and
// removes it when its session ends. The kernel lets go of the lock when the owner ends in any
// way, so a session folder nobody holds belongs to a process that has gone (it crashed or was
// killed before it could remove it): making a new folder first sweeps such folders away. Both
// happen under a lock on the runtime folder itself, so a sweep never takes a folder whose maker
// has not locked it yet.

#include <expected>
#include <filesystem>
#include <string>

#include "platform/unique_fd.hpp"

namespace pocklet_device {

class SessionFolder {
 public:
  // Sweeps the abandoned session folders of `runtime_dir` (made when missing, and with the
  // product folder above it checked: platform::make_runtime_folder), then makes a fresh one
  // there and takes its lock. The error says what failed and names its path.
  static std::expected<SessionFolder, std::string> create(const std::filesystem::path& runtime_dir);

  SessionFolder() = default;  // holds no folder
  SessionFolder(SessionFolder&& other) noexcept;
  SessionFolder& operator=(SessionFolder&& other) noexcept;
  SessionFolder(const SessionFolder&) = delete;
  SessionFolder& operator=(const SessionFolder&) = delete;
  ~SessionFolder() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  // The folder, held open: files made through it land in the folder that was checked.
  int fd() const { return lock_.get(); }

  // Removes the folder with everything in it, then lets go of its lock. Idempotent.
  void remove();

 private:
  SessionFolder(std::filesystem::path path, platform::UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}

  std::filesystem::path path_;
  platform::UniqueFd lock_;
};

}  // namespace pocklet_device
