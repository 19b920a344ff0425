#pragma once
// Paths below a folder held open, never resolved through a symbolic link: a link anywhere on
// the way, the last segment included, fails the open with ELOOP instead of leading elsewhere.
// Every change the updater makes in an install tree starts from the tree's own descriptor
// through these, so no link (a release's, one a failed run left, or the user's) can carry a
// write, a folder or a deletion out of the tree.
//
// Relative paths are manifest paths: segments separated by "/", empty and "." segments
// skipped. A ".." segment is refused with EINVAL before anything is looked up.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/unique_fd.hpp"

namespace update_client {

// Opens `relative` below the folder `base` (a descriptor) as openat would with `flags` (and
// O_CLOEXEC), refusing every link on the way. A link as the last segment is opened itself
// only with O_PATH | O_NOFOLLOW. No segments at all open `base` itself.
std::expected<platform::UniqueFd, std::error_code> open_beneath(int base, std::string_view relative, int flags,
                                                                mode_t mode = 0);

// The folder `relative` below `base`, as an O_PATH descriptor for the *at calls; with
// `create`, the folders that are missing are made (0777 before the creation mask).
std::expected<platform::UniqueFd, std::error_code> open_folder_beneath(int base, std::string_view relative,
                                                                       bool create);

// An entry's place in a tree: its folder held open and its last segment.
struct TreePlace {
  platform::UniqueFd folder;
  std::string name;
};
// The place of a manifest path below the tree `root`, its folders made where missing when
// `create`. A path with no segment names no place (EINVAL).
std::expected<TreePlace, std::error_code> tree_place(int root, std::string_view manifest_path, bool create);

// The first folder on the way to `manifest_path` (its last segment excluded) that is a
// symlink, as a manifest path, to name it in a message.
std::optional<std::string> first_symlink_on_the_way(int root, std::string_view manifest_path);

// A failed lookup of `manifest_path` below the tree `root` in words, the link on the way
// named when that is what stopped it.
std::string lookup_failure_text(int root, std::string_view manifest_path, std::error_code ec);

// The install folder itself, as the user named it (links in that path are theirs and are
// followed), made with its parents when missing and `create`.
std::expected<platform::UniqueFd, std::error_code> open_tree_root(const std::filesystem::path& root, bool create);

// What a folder lists, "." and ".." left out; `folder` and `link` from the listing's type, or
// from the item's own metadata where the listing does not say (an item gone by then is left
// out). The folder descriptor may be an O_PATH one.
struct FolderItem {
  std::string name;
  bool folder = false;
  bool link = false;
};
std::expected<std::vector<FolderItem>, std::error_code> list_folder(int folder);

namespace detail {
// The component walk that stands in where the kernel has no openat2; tests run both.
std::expected<platform::UniqueFd, std::error_code> open_beneath_by_walk(int base, std::string_view relative,
                                                                        int flags, mode_t mode);
}  // namespace detail

}  // namespace update_client
