#include "platform/private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace platform {
namespace {

namespace fs = std::filesystem;

std::unexpected<RuntimeDirError> failure(RuntimeDirErrorKind kind, const fs::path& path, int os_error = 0) {
  return std::unexpected(RuntimeDirError{kind, path, os_error});
}

}  // namespace

std::expected<void, FolderError> make_private_folders(const fs::path& folder) {
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (partial.empty() || partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(FolderError{partial, errno});
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::unexpected(FolderError{folder, 0});
  }
  return {};
}

std::expected<OwnFolder, RuntimeDirError> make_own_folder_in(const OwnFolder& parent, std::string_view name) {
  const std::string leaf(name);
  const fs::path path = parent.path / leaf;
  const bool made = ::mkdirat(parent.fd.get(), leaf.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return failure(RuntimeDirErrorKind::CreateFailed, path, errno);
  UniqueFd fd(::openat(parent.fd.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd) {
    const int error = errno;
    // Say what stands there rather than how the open failed.
    if (::fstatat(parent.fd.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(info.st_mode)) return failure(RuntimeDirErrorKind::SymbolicLink, path);
      if (!S_ISDIR(info.st_mode)) return failure(RuntimeDirErrorKind::NotAFolder, path);
    }
    return failure(RuntimeDirErrorKind::Unreachable, path, error);
  }
  if (::fstat(fd.get(), &info) != 0) return failure(RuntimeDirErrorKind::Unreachable, path, errno);
  if (auto problem = own_folder_problem(info, ::getuid())) return failure(*problem, path);
  // A folder we made may have lost bits to the creation mask; one an older version made may
  // let others look in. Nobody else could have written to either.
  if ((info.st_mode & 07777) != 0700) {
    while (::fchmod(fd.get(), 0700) != 0) {
      if (errno != EINTR) return failure(RuntimeDirErrorKind::Unreachable, path, errno);
    }
  }
  return OwnFolder{path, std::move(fd)};
}

std::expected<OwnFolder, RuntimeDirError> make_runtime_folder(const fs::path& runtime) {
  const fs::path product = runtime.parent_path();
  const fs::path base = product.parent_path();
  if (!runtime.has_filename() || !product.has_filename() || base.empty()) {
    return failure(RuntimeDirErrorKind::NotAFolder, runtime);
  }
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return failure(RuntimeDirErrorKind::CreateFailed, base, ec.value());
  OwnFolder opened{base, UniqueFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
  if (!opened.fd) return failure(RuntimeDirErrorKind::Unreachable, base, errno);
  auto product_folder = make_own_folder_in(opened, product.filename().native());
  if (!product_folder) return std::unexpected(product_folder.error());
  return make_own_folder_in(*product_folder, runtime.filename().native());
}

}  // namespace platform
