#pragma once
// Changes to the install tree that no reader sees half done: every file and symlink is
// made under a temporary sibling name and renamed over its destination; a destination whose
// permissions refuse the rename is moved aside first; the running executable is replaced by
// a copy renamed over it. What such a change leaves behind carries a recognisable name and
// is swept later (sweep.hpp).
//
// Inside the install tree nothing is reached through a symlink: an entry is applied, removed,
// published or repaired from the tree's descriptor (beneath.hpp), acting on a name in a folder
// held open, so a link in the tree, whoever made it, never leads a write, a folder or a
// deletion elsewhere. (The temporaries an update run writes ahead go by path into folders its
// plan found free of links before the tree changes began.)
//
// Sibling names, from the path's file name (its text when valid UTF-8, else "file"):
//   ".{}.update-tmp"       temporary
//   ".{}.update-old{n}"    backup of a displaced destination, n empty or 1..31
//   ".{}.update-removed{n}" a removed file that could not be deleted, n empty or 1..31
//   ".{}.__temp__XXXXXX"   copy of a new executable during self-replacement

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/unique_fd.hpp"
#include "update-client/hash.hpp"
#include "update-client/manifest.hpp"
#include "update-client/update_error.hpp"

namespace update_client {

namespace fs = std::filesystem;

struct UpdaterConfig;

// base joined with the segments of a manifest path, empty and "." segments skipped.
fs::path safe_join(const fs::path& base, std::string_view manifest_path);
fs::path join_path(const fs::path& base, std::string text);
// True when the path's own metadata can be read (a dangling symlink exists).
bool path_exists(const fs::path& path);
// Creates the folder and all missing parents (0777 before the creation mask).
std::expected<void, std::error_code> ensure_dir(const fs::path& path);
fs::path canonical_or_given(const fs::path& path);
fs::path temp_name(const fs::path& path);
// The temporary sibling name for a file name.
std::string temp_name_of(std::string_view name);
// Moves the path aside to the first free backup name and returns it, or nothing.
std::optional<fs::path> backup_name(const fs::path& path);
std::expected<void, std::error_code> set_exec_bits(const fs::path& path, bool exec);
std::expected<void, std::error_code> set_exec_bits(int fd, bool exec);

// The rename used by rename_over, between two names in one folder; tests put a refusing one
// in its place, since a refused rename whose move-aside then succeeds cannot be arranged with
// permissions alone.
using RenameFn = std::function<int(int folder, const char* from, const char* to)>;
// The temporary lies beside its destination.
std::expected<void, std::error_code> rename_over(const fs::path& temporary, const fs::path& destination,
                                                 const RenameFn& rename = {});
std::expected<void, std::error_code> rename_over_at(int folder, const std::string& temporary,
                                                    const std::string& destination, const RenameFn& rename = {});

// Deletes whatever is at the path, a folder with all it holds; nothing is followed.
std::expected<void, UpdateError> remove_any(const fs::path& path);
std::expected<void, UpdateError> remove_any_at(int folder, const std::string& name);

// Objects move between files piece by piece, never whole in memory.
inline constexpr std::size_t kCopyPieceBytes = 256 * 1024;

// A new temporary file open for writing (O_EXCL, and O_NOFOLLOW: a symlink planted at the
// name is not written through). Whatever stands at the name is unlinked and the creation
// tried once more: a temporary left by a killed run may share its inode with a store object,
// which must never be written through.
std::expected<platform::UniqueFd, std::error_code> create_temporary(const fs::path& temporary);
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes);
// Copies a regular file into `out`, feeding each piece to the hasher when given; returns the
// bytes copied. Anything else is refused at once with EINVAL: a FIFO is never waited on, a
// device never read without end.
std::expected<std::uint64_t, std::error_code> copy_file_into(int out, const fs::path& from, Hasher* hasher = nullptr);
// A store object copied to a new temporary (create_temporary) with the given execute bits,
// unsynced and still open (a caller that needs it on disk syncs it); removed on failure.
std::expected<platform::UniqueFd, std::error_code> copy_to_temporary(const fs::path& stored, const fs::path& temporary,
                                                                     bool exec);

// Begins writing a file's data to disk without waiting for it, so that the sync before the
// renames finds little left to write. A head start only: that sync still makes the data
// durable and reports what fails.
void start_writeback(int fd);

// The mode a file created with 0666 gets under this process's creation mask, as the kernel
// reports it in /proc/self/status (umask() would change the mask for every thread while it
// reads it); nothing where it is not reported.
std::optional<mode_t> created_file_mode();

// A store object placed at a new temporary for its destination. Linked where the temporary
// can share the object's data as it is: on the same filesystem, the object's mode the one a
// copy would get (`created_mode`, with the execute bits when `exec`), and the object held by
// no file of the tree yet (a rename between two names of one file does nothing, and one
// file's mode change must not show in another). Otherwise copied (copy_to_temporary), its
// writeback begun. A link leaves no data for the sync to write.
std::expected<void, std::error_code> place_from_store(const fs::path& stored, const fs::path& temporary, bool exec,
                                                      std::optional<mode_t> created_mode);

// Places a copy of a store object at `destination`: copied to its temporary, synced, then
// renamed over it (a folder in the way removed first).
std::expected<void, UpdateError> install_object(const fs::path& destination, const fs::path& stored, bool exec);

// A whole release is written in two passes with one sync between them, rather than one sync
// per file: every file first goes to its destination's temporary (a download as it arrives,
// or place_from_store; not synced), `sync_filesystem` makes them all durable at once, and
// `publish_into_tree` renames each over its destination. A temporary never reaches its
// destination unsynced.
//
// Everything written on the filesystem that holds `path`, on disk (syncfs).
std::expected<void, std::error_code> sync_filesystem(const fs::path& path);
// Renames the temporary of an entry of the tree at `root` (beside it, written and synced)
// over the entry, reached from the tree's descriptor; a folder in the way is removed first.
// The temporary is deleted on failure (where it can be reached; else the sweep takes it).
std::expected<void, UpdateError> publish_into_tree(const fs::path& root, std::string_view manifest_path);
// Gives the store a name for a file just written and verified in the tree, sharing its data
// (a hard link), so an object that goes straight to its destination is still kept. Fails
// where a link cannot be made (another filesystem); the caller then stores a copy.
std::expected<void, std::error_code> link_into_store(const fs::path& file, const fs::path& stored);
std::expected<void, std::error_code> replace_symlink(const fs::path& link, const std::string& target);
std::expected<void, std::error_code> replace_symlink_at(int folder, const std::string& name, const std::string& target);

// Writes one entry into the tree (replace off: only where nothing exists). `running_exe`
// is the canonical executable path, which is replaced through self_replace.
// Refused: a destination whose folders, inside the tree, pass through a symlink, and a
// symlink whose target leaves the tree.
std::expected<void, UpdateError> apply_entry(const UpdaterConfig& config, const Entry& entry, bool replace,
                                             const std::optional<fs::path>& running_exe);

// Recreates the replace-policy symlinks that are missing or point elsewhere, then checks
// that each resolves, inside the tree. Returns how many were (re)created. Entries a release
// must not have (release_links.hpp) are refused before anything changes, and a link that
// leads out of the tree on disk (through something else that stands in it) is removed.
std::expected<std::uint64_t, UpdateError> ensure_symlinks(const fs::path& root, std::span<const Entry> entries);

// True when the path is a regular file of the given size (when given) whose BLAKE3 is `hash`.
bool verify_file_hash(const fs::path& path, std::optional<std::uint64_t> size, const Hash& hash);

// The nearest of the path and its ancestors whose extension is "app".
std::optional<fs::path> find_app_dir(const fs::path& path);

// Copies the new executable next to `executable` as ".{stem}.__temp__XXXXXX" with the
// executable's permission bits and renames it over the executable.
std::expected<void, IoError> self_replace(const fs::path& executable, const fs::path& new_content);

}  // namespace update_client
