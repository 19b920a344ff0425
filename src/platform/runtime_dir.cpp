#include "platform/runtime_dir.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/os_error.hpp"

namespace platform {

std::string runtime_dir_error_text(const RuntimeDirError& error) {
  const std::string path = error.path.string();
  switch (error.kind) {
    case RuntimeDirErrorKind::CreateFailed:
      return fmt::format("runtime folder {} could not be created: {}", path, common::os_error_message(error.os_error));
    case RuntimeDirErrorKind::NotAFolder:
      return fmt::format("runtime folder {} is not a folder", path);
    case RuntimeDirErrorKind::ForeignOwner:
      return fmt::format("runtime folder {} is owned by another user", path);
    case RuntimeDirErrorKind::OpenPermissions:
      return fmt::format("runtime folder {} is open to other users", path);
  }
  return fmt::format("runtime folder {} is unusable", path);
}

std::filesystem::path fallback_runtime_dir(uid_t uid) {
  return std::filesystem::path("/tmp") / fmt::format("pocklet-tessarine-{}", uid);
}

std::expected<void, RuntimeDirError> check_private_folder(const std::filesystem::path& path, uid_t uid) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return std::unexpected(RuntimeDirError{RuntimeDirErrorKind::CreateFailed, path, errno});
  }
  if (!S_ISDIR(info.st_mode)) return std::unexpected(RuntimeDirError{RuntimeDirErrorKind::NotAFolder, path});
  if (info.st_uid != uid) return std::unexpected(RuntimeDirError{RuntimeDirErrorKind::ForeignOwner, path});
  if ((info.st_mode & 077) != 0) return std::unexpected(RuntimeDirError{RuntimeDirErrorKind::OpenPermissions, path});
  return {};
}

std::expected<std::filesystem::path, RuntimeDirError> resolve_runtime_dir(const RuntimeDirInputs& inputs) {
  if (inputs.tmpdir && !inputs.tmpdir->empty()) return std::filesystem::path(*inputs.tmpdir);
  if (inputs.xdg_runtime_dir && inputs.xdg_runtime_dir->starts_with('/')) {
    const std::filesystem::path xdg(*inputs.xdg_runtime_dir);
    if (check_private_folder(xdg, inputs.uid)) return xdg;
  }

  const std::filesystem::path fallback = inputs.fallback_parent / fmt::format("pocklet-tessarine-{}", inputs.uid);
  if (::mkdir(fallback.c_str(), 0700) == 0) {
    // The creation mask may have taken owner bits away; the folder is ours, so set them back.
    if (::chmod(fallback.c_str(), 0700) != 0) {
      return std::unexpected(RuntimeDirError{RuntimeDirErrorKind::CreateFailed, fallback, errno});
    }
  } else if (errno != EEXIST) {
    return std::unexpected(RuntimeDirError{RuntimeDirErrorKind::CreateFailed, fallback, errno});
  }
  // Also when it existed already: a folder that another user made first (or a link planted in
  // its place) must not receive our sockets and tokens.
  if (auto checked = check_private_folder(fallback, inputs.uid); !checked) return std::unexpected(checked.error());
  return fallback;
}

std::expected<std::filesystem::path, RuntimeDirError> private_runtime_dir() {
  RuntimeDirInputs inputs;
  if (const char* tmpdir = std::getenv("TMPDIR")) inputs.tmpdir = tmpdir;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR")) inputs.xdg_runtime_dir = xdg;
  inputs.uid = ::getuid();
  return resolve_runtime_dir(inputs);
}

}  // namespace platform
