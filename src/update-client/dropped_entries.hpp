#pragma once
// Taking away what an installed release put at the paths a new release drops, and only that:
// a folder loses what the installed record lists (with policy replace) and the folders left
// empty, and stays while it holds anything else (a file the user wrote there, a create-only
// file the release wrote once). Nothing is reached through a symlink: a path that passes
// through one is left alone.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "platform/unique_fd.hpp"
#include "update-client/manifest.hpp"
#include "update-client/update_error.hpp"
#include "update-client/update_run.hpp"

namespace update_client {

class DroppedEntries {
 public:
  // `installed`: the installed record, whose replace entries are the release's to remove.
  DroppedEntries(std::filesystem::path root, const std::optional<Manifest>& installed);

  // Removes the entry at `manifest_path`: a file or link is deleted, a folder pruned as above.
  std::expected<void, UpdateError> remove(std::string_view manifest_path);
  // The folders that stayed because they hold files no release put there, outermost only.
  const std::vector<KeptFolder>& kept() const { return kept_; }

 private:
  // Deletes what the record lists below `folder` (the manifest path `path`) and the folders
  // left empty; returns how many other items it holds.
  std::expected<std::uint64_t, UpdateError> prune(int folder, const std::string& path);
  void note_kept(std::string path, std::uint64_t files);

  std::filesystem::path root_;
  platform::UniqueFd root_fd_;
  std::unordered_set<std::string> releases_;
  std::vector<KeptFolder> kept_;
};

}  // namespace update_client
