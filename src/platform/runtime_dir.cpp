#include "platform/runtime_dir.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/os_error.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::optional<RuntimeDirErrorKind> folder_kind_problem(const struct stat& info, uid_t uid) {
  if (S_ISLNK(info.st_mode)) return RuntimeDirErrorKind::SymbolicLink;
  if (!S_ISDIR(info.st_mode)) return RuntimeDirErrorKind::NotAFolder;
  if (info.st_uid != uid) return RuntimeDirErrorKind::ForeignOwner;
  return std::nullopt;
}

// The folder a variable names, when it is absolute and private; else why not.
std::expected<fs::path, RuntimeDirError> private_folder_from(const char* variable, const std::string& value,
                                                             uid_t uid) {
  const fs::path folder(value);
  if (!folder.is_absolute()) return std::unexpected(RuntimeDirError{RuntimeDirErrorKind::RelativePath, folder, 0, variable});
  if (auto checked = check_private_folder(folder, uid); !checked) {
    RuntimeDirError error = checked.error();
    error.variable = variable;
    return std::unexpected(std::move(error));
  }
  return folder;
}

}  // namespace

std::string runtime_dir_error_text(const RuntimeDirError& error) {
  if (error.kind == RuntimeDirErrorKind::RelativePath) {
    return fmt::format("{} is not an absolute path: \"{}\"", error.variable, error.path.string());
  }
  const std::string folder = error.variable.empty()
                                 ? fmt::format("runtime folder {}", error.path.string())
                                 : fmt::format("runtime folder {} from {}", error.path.string(), error.variable);
  switch (error.kind) {
    case RuntimeDirErrorKind::CreateFailed:
      return fmt::format("{} could not be created: {}", folder, common::os_error_message(error.os_error));
    case RuntimeDirErrorKind::Unreachable:
      return fmt::format("{} cannot be opened: {}", folder, common::os_error_message(error.os_error));
    case RuntimeDirErrorKind::NotAFolder:
      return folder + " is not a folder";
    case RuntimeDirErrorKind::SymbolicLink:
      return folder + " is a symbolic link";
    case RuntimeDirErrorKind::ForeignOwner:
      return folder + " is owned by another user";
    case RuntimeDirErrorKind::OpenPermissions:
      return folder + " is open to other users";
    case RuntimeDirErrorKind::RelativePath:
      break;
  }
  return folder + " is unusable";
}

fs::path fallback_runtime_dir(uid_t uid) { return fs::path("/tmp") / fmt::format("pocklet-tessarine-{}", uid); }

std::expected<void, RuntimeDirError> check_private_folder(const fs::path& path, uid_t uid) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return std::unexpected(RuntimeDirError{RuntimeDirErrorKind::Unreachable, path, errno});
  }
  if (auto problem = folder_kind_problem(info, uid)) return std::unexpected(RuntimeDirError{*problem, path});
  if ((info.st_mode & 077) != 0) return std::unexpected(RuntimeDirError{RuntimeDirErrorKind::OpenPermissions, path});
  return {};
}

std::optional<RuntimeDirErrorKind> own_folder_problem(const struct stat& info, uid_t uid) {
  if (auto problem = folder_kind_problem(info, uid)) return problem;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return RuntimeDirErrorKind::OpenPermissions;
  return std::nullopt;
}

std::expected<fs::path, RuntimeDirError> resolve_runtime_dir(const RuntimeDirInputs& inputs,
                                                             std::vector<RuntimeDirError>* passed_over) {
  const auto pass_over = [passed_over](RuntimeDirError error) {
    if (passed_over != nullptr) passed_over->push_back(std::move(error));
  };
  if (inputs.tmpdir && !inputs.tmpdir->empty()) {
    auto tmpdir = private_folder_from("TMPDIR", *inputs.tmpdir, inputs.uid);
    if (tmpdir) return tmpdir;
    pass_over(tmpdir.error());
  }
  if (inputs.xdg_runtime_dir && !inputs.xdg_runtime_dir->empty()) {
    auto xdg = private_folder_from("XDG_RUNTIME_DIR", *inputs.xdg_runtime_dir, inputs.uid);
    if (xdg) return xdg;
    pass_over(xdg.error());
  }

  const fs::path fallback = inputs.fallback_parent / fmt::format("pocklet-tessarine-{}", inputs.uid);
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

std::expected<fs::path, RuntimeDirError> private_runtime_dir(std::vector<RuntimeDirError>* passed_over) {
  RuntimeDirInputs inputs;
  if (const char* tmpdir = std::getenv("TMPDIR")) inputs.tmpdir = tmpdir;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR")) inputs.xdg_runtime_dir = xdg;
  inputs.uid = ::getuid();
  return resolve_runtime_dir(inputs, passed_over);
}

}  // namespace platform
