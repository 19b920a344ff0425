#pragma once
// Folders only this user may enter, for sockets and adverts of the running programs.

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/runtime_dir.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

struct FolderError {
  std::filesystem::path path;  // the part that failed
  int os_error = 0;            // errno of the failed mkdir; 0 when `folder` exists but is not a folder
};

// Makes `folder` and each missing parent with mode 0700 (parents that exist are left as they
// are), then checks that `folder` is a folder.
std::expected<void, FolderError> make_private_folders(const std::filesystem::path& folder);

// One of our own runtime folders, held open: what is made through `fd` lands in the folder
// that was checked, whatever happens to its path meanwhile.
struct OwnFolder {
  std::filesystem::path path;
  UniqueFd fd;
};

// `name` inside `parent`: made with mode 0700 when missing, opened without following a
// symbolic link, and taken only when it is a folder of the real user that nobody else may
// write to (own_folder_problem). An own folder with read or search bits for others, as older
// versions made them, is narrowed to 0700.
std::expected<OwnFolder, RuntimeDirError> make_own_folder_in(const OwnFolder& parent, std::string_view name);

// The runtime folder of a program as product_dirs_resolve names it, "<base>/<product
// folder>/<app>": the base is the one the rule chose (missing parts of it are made as
// ordinary folders), the two folders below it are made and checked by make_own_folder_in.
std::expected<OwnFolder, RuntimeDirError> make_runtime_folder(const std::filesystem::path& runtime);

}  // namespace platform
