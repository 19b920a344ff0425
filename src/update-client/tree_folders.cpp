#include "update-client/tree_folders.hpp"

#include <sys/stat.h>

namespace update_client {

namespace {

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

TreeFolders::Kind TreeFolders::kind_of(std::string_view folder) {
  if (folder.empty()) return Kind::Folder;
  if (auto it = kinds_.find(std::string(folder)); it != kinds_.end()) return it->second;
  // Below anything but a folder nothing is looked at: a missing folder holds nothing, and the
  // walk stops at a symlink.
  Kind kind = Kind::Missing;
  if (kind_of(parent_of(folder)) == Kind::Folder) {
    struct stat st {};
    if (::lstat((root_ / folder).c_str(), &st) == 0) {
      kind = S_ISDIR(st.st_mode) ? Kind::Folder : S_ISLNK(st.st_mode) ? Kind::Symlink : Kind::Other;
    }
  }
  kinds_.emplace(folder, kind);
  return kind;
}

std::optional<std::filesystem::path> TreeFolders::symlink_on_the_way(std::string_view manifest_path) {
  for (std::size_t slash = manifest_path.find('/'); slash != std::string_view::npos;
       slash = manifest_path.find('/', slash + 1)) {
    const std::string_view folder = manifest_path.substr(0, slash);
    const Kind kind = kind_of(folder);
    if (kind == Kind::Symlink) return root_ / folder;
    if (kind != Kind::Folder) return std::nullopt;
  }
  return std::nullopt;
}

bool TreeFolders::may_hold(std::string_view manifest_path) {
  const Kind kind = kind_of(parent_of(manifest_path));
  return kind == Kind::Folder || kind == Kind::Symlink;
}

}  // namespace update_client
