/*
 * Turns an install tree into a manifest and, when publishing, into the files an update service
 * hands out. A recursive walk records folders, links and files with their hashes, and the version
 * is then computed from the filled manifest. Publishing copies each file's content under its hash,
 * then writes the manifest, then the pointer to it. That order matters: an error on the way
 * returns before the pointer changes, so it still names the earlier version.
 */
#include "update-client/release.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "common/atomic_file.hpp"
#include "update-client/hash.hpp"

namespace update_client {

namespace fs = std::filesystem;

namespace {

// Appends the entries below `folder` to `out`, depth first. `prefix` is the folder's path within
// the tree, empty at the top, and becomes the start of each child's manifest path.
std::expected<void, std::string> walk(const fs::path& tree, const fs::path& folder, const std::string& prefix,
                                      const ReleaseOptions& options, std::vector<Entry>& out) {
  std::error_code ec;
  std::vector<fs::path> children;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    children.push_back(it->path());
  }
  if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
  // Directory iteration has no set order, so sorting gives one tree the same entry order on each
  // run. Siblings are sorted, not whole paths: with a folder `a` and a file `a.b`, the order is
  // `a`, `a/x`, `a.b`.
  std::sort(children.begin(), children.end());
  for (const fs::path& child : children) {
    std::string path = prefix.empty() ? child.filename().string() : prefix + "/" + child.filename().string();
    // The whole tree path is compared, so `x/share/applications` is still published. Skipping
    // before the recursion drops everything below the folder too.
    if (std::find(kUnpublishedFolders.begin(), kUnpublishedFolders.end(), path) != kUnpublishedFolders.end()) continue;
    struct stat st {};
    // lstat describes a link itself, so a link to a folder becomes a link entry and is never
    // descended into, even when it points back up the tree.
    if (::lstat(child.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: cannot read", child.string()));
    Entry entry;
    entry.path = path;
    // The match is by exact text, so an option has to be spelled like the manifest path:
    // `etc/a.conf`, not `./etc/a.conf`.
    if (std::find(options.create_only.begin(), options.create_only.end(), path) != options.create_only.end()) {
      entry.policy = EntryPolicy::CreateOnly;
    }
    if (S_ISDIR(st.st_mode)) {
      entry.kind = EntryKind::Dir;
      out.push_back(entry);
      if (auto inner = walk(tree, child, path, options, out); !inner) return inner;
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = EntryKind::Symlink;
      entry.symlink_target = fs::read_symlink(child, ec).string();
      if (ec) return std::unexpected(fmt::format("{}: {}", child.string(), ec.message()));
      out.push_back(entry);
    } else if (S_ISREG(st.st_mode)) {
      auto hash = hash_file(child);
      if (!hash) return std::unexpected(fmt::format("{}: cannot read", child.string()));
      entry.kind = EntryKind::File;
      entry.object_hash = *hash;
      entry.size = static_cast<std::uint64_t>(st.st_size);
      entry.exec = (st.st_mode & S_IXUSR) != 0;
      out.push_back(entry);
    }
  }
  return {};
}

}  // namespace

std::expected<Manifest, std::string> describe_tree(const fs::path& tree, const ReleaseOptions& options) {
  Manifest manifest;
  manifest.format_version = options.format_version;
  manifest.platform = options.platform;
  if (auto walked = walk(tree, tree, "", options, manifest.entries); !walked) return std::unexpected(walked.error());
  manifest.version_hash = version_hash_of(manifest);
  return manifest;
}

std::expected<Manifest, std::string> publish_release(const fs::path& tree, const fs::path& out,
                                                     const ReleaseOptions& options) {
  auto manifest = describe_tree(tree, options);
  if (!manifest) return manifest;
  std::error_code ec;
  fs::create_directories(out / "objects", ec);
  const fs::path platform_dir = out / std::string(platform_name(options.platform));
  fs::create_directories(platform_dir / "manifests", ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", out.string(), ec.message()));
  for (const Entry& entry : manifest->entries) {
    if (entry.kind != EntryKind::File) continue;
    fs::path object = out / "objects" / hash_to_hex(*entry.object_hash);
    // The name is the content's hash, so a second file with equal content, or one already
    // published by an earlier release, needs no copy.
    if (fs::exists(object)) continue;
    fs::copy_file(tree / entry.path, object, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", object.string(), ec.message()));
  }
  auto json = write_manifest_json(*manifest);
  if (!json) return std::unexpected(json.error());
  std::string version = hash_to_hex(manifest->version_hash);
  if (auto written = common::write_file_atomic(platform_dir / "manifests" / (version + ".json"), *json); !written) {
    return std::unexpected(written.error().text());
  }
  // `current` last: the service publishes a version only once all it names is in place.
  if (auto written = common::write_file_atomic(platform_dir / "current", version + "\n"); !written) {
    return std::unexpected(written.error().text());
  }
  return manifest;
}

}  // namespace update_client
