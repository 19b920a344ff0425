#pragma once
// One update run: brings an install tree into step with the release the source publishes.
// Synchronous, on the caller's thread; no log output of its own; failures are values.
//
// Files (state folder): "installed.json" (the last applied manifest, replaced by a rename),
// "installed.json.tmp", "sweep-pending" (present while tree changes may have left
// temporaries or backups behind). Object store: staging/"objects"/<64 hex>, never pruned.
//
// Each downloaded file is written once: at its destination's temporary, which the store then
// links to (a copy where the staging folder is on another filesystem), so a run killed at any
// point keeps what it fetched. A download is written as it arrives, never held whole in
// memory. A file whose object is already in the store shares the object's data (a link) where
// its mode allows. Each file's writeback begins as soon as it is complete; one sync of the
// tree's filesystem makes every temporary durable before the renames that publish them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "update-client/manifest.hpp"
#include "update-client/update_error.hpp"
#include "update-client/update_source.hpp"

namespace update_client {

struct UpdaterConfig {
  std::filesystem::path root;
  std::filesystem::path staging;
  std::filesystem::path state;
  std::optional<std::filesystem::path> running_exe;
  std::unique_ptr<UpdateSource> source;
  Platform platform = build_platform();
};

struct ProgressCounts {
  std::uint64_t objects_done = 0;
  std::uint64_t objects_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::string name;
};

struct Started {};
struct UpToDate {};
struct Downloading : ProgressCounts {};
struct Verifying : ProgressCounts {};
struct Applying {};
struct Finished {};
using ProgressEvent = std::variant<Started, UpToDate, Downloading, Verifying, Applying, Finished>;

// A folder a release dropped that stays, because it holds files no installed release put
// there (the user's): `files` counts them.
struct KeptFolder {
  std::string path;  // as the installed record names it
  std::uint64_t files = 0;

  bool operator==(const KeptFolder&) const = default;
};

struct UpdateReport {
  Hash version{};
  std::uint64_t applied = 0;
  std::optional<Hash> previous;
  bool up_to_date = false;
  bool self_updated = false;
  std::vector<KeptFolder> kept;
};

inline constexpr const char* kInstalledRecord = "installed.json";
inline constexpr const char* kSweepMarker = "sweep-pending";

std::expected<UpdateReport, UpdateError> update_run(const UpdaterConfig& config,
                                                    const std::function<void(ProgressEvent)>& progress);

// Sweeps root and staging; deletes the marker when both sweeps were complete.
void sweep_leftovers(const UpdaterConfig& config, const std::filesystem::path& marker);
// One folder, recursively; true when everything found was swept. The folder `left_alone`
// (the tree's state folder) is not looked into.
bool sweep_tree(const std::filesystem::path& folder, const std::filesystem::path& left_alone = {});

// Whether a run may change this tree: it carries our installed record or an interrupted
// run's marker, is missing or empty (apart from the state folder inside it), or holds the
// running executable. An arbitrary folder is never updated or swept.
bool tree_is_ours(const UpdaterConfig& config);

}  // namespace update_client
