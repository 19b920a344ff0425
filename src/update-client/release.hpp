#pragma once
// Publishing a release: a tree becomes the static file tree the update service serves.
//   {out}/objects/{hash}                       every file's content, once per hash
//   {out}/{platform}/manifests/{version}.json  the manifest (installed.json's form)
//   {out}/{platform}/current                   the version, 64 hex and a line break
// Entries are the tree's folders, symlinks and files in path order (a folder before what it
// holds); a file is executable when its owner may execute it. What belongs to one install is
// left out: the desktop entries' folder (its entries name that install's absolute paths, and
// each install writes its own) and the state folder at the top of the tree (a launcher's
// lock, installed record and object store; see kStateFolderName).

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "update-client/manifest.hpp"

namespace update_client {

// The tree paths that a release never carries, each with everything below it.
inline constexpr std::array<std::string_view, 2> kUnpublishedFolders = {"share/applications", kStateFolderName};

struct ReleaseOptions {
  Platform platform = build_platform();
  // Manifest paths written with the create-only policy (settings a user may change).
  std::vector<std::string> create_only;
  std::uint32_t format_version = 1;
};

// Builds the manifest of a tree without writing anything.
std::expected<Manifest, std::string> describe_tree(const std::filesystem::path& tree, const ReleaseOptions& options);
// Describes the tree and publishes it into `out`; returns the manifest.
std::expected<Manifest, std::string> publish_release(const std::filesystem::path& tree, const std::filesystem::path& out,
                                                     const ReleaseOptions& options);

}  // namespace update_client
