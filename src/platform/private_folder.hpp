#pragma once
// Folders only this user may enter, for sockets and adverts of the running programs.

#include <expected>
#include <filesystem>

namespace platform {

struct FolderError {
  std::filesystem::path path;  // the part that failed
  int os_error = 0;            // errno of the failed mkdir; 0 when `folder` exists but is not a folder
};

// Makes `folder` and each missing parent with mode 0700 (parents that exist are left as they
// are), then checks that `folder` is a folder.
std::expected<void, FolderError> make_private_folders(const std::filesystem::path& folder);

}  // namespace platform
