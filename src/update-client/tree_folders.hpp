#pragma once
// The install tree's folders as an update run found them, each looked up once: a release of
// a thousand files in twenty folders costs twenty lookups rather than a thousand, and a file
// whose folder was missing is known to be new without a look of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace update_client {

class TreeFolders {
 public:
  explicit TreeFolders(std::filesystem::path root) : root_(std::move(root)) {}

  // The first folder on the way to `manifest_path` (its last segment excluded) that is a
  // symlink.
  std::optional<std::filesystem::path> symlink_on_the_way(std::string_view manifest_path);
  // False when the folder that would hold `manifest_path` was missing, or is not a folder:
  // nothing stood at the path when it was looked up.
  bool may_hold(std::string_view manifest_path);

 private:
  enum class Kind : std::uint8_t { Missing, Folder, Symlink, Other };
  // `folder` relative to the root, "" for the root itself.
  Kind kind_of(std::string_view folder);

  std::filesystem::path root_;
  std::unordered_map<std::string, Kind> kinds_;
};

}  // namespace update_client
