#include "platform/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace platform {

std::expected<void, FolderError> make_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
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

}  // namespace platform
