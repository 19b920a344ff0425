/*
 * Clears dropped paths out of the install tree, working from descriptors and comparing what it
 * finds inside folders with a set of normalized paths taken from the installed record. The set is
 * filled on construction, the tree is opened by the first removal that needs it and stays open for
 * later ones. Folders are pruned from the inside out, and those that still hold something are
 * collected for the caller to read after the last removal.
 */
#include "update-client/dropped_entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "update-client/beneath.hpp"
#include "update-client/entry_apply.hpp"
#include "update-client/path_segments.hpp"

namespace update_client {

namespace {

// The record and the lookups have to spell a path alike, since the set compares text: "./a//b"
// becomes "a/b".
std::string normalized(std::string_view path) {
  std::string out;
  for (std::string_view segment : path_segments(path)) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

// The "/" check keeps "a/bc" from counting as inside "a/b", and the size check makes that index
// valid. A path does not lie in itself.
bool lies_in(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Nothing there to remove, or nothing the release may reach: a link on the way.
bool nothing_to_remove(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::too_many_symbolic_link_levels;
}

}  // namespace

DroppedEntries::DroppedEntries(std::filesystem::path root, const std::optional<Manifest>& installed)
    : root_(std::move(root)) {
  if (!installed) return;
  for (const Entry& e : installed->entries) {  // a later entry of one path wins
    if (e.policy == EntryPolicy::Replace) {
      releases_.insert(normalized(e.path));
    } else {
      releases_.erase(normalized(e.path));
    }
  }
}

std::expected<void, UpdateError> DroppedEntries::remove(std::string_view manifest_path) {
  const std::string path = normalized(manifest_path);
  // An empty path would mean the tree itself, which is left alone.
  if (path.empty()) return {};
  // Pruned already, with a folder that holds it.
  if (std::any_of(kept_.begin(), kept_.end(), [&](const KeptFolder& k) { return lies_in(path, k.path); })) return {};
  if (!root_fd_) {
    auto tree = open_tree_root(root_, false);
    if (!tree) {
      // With no tree there is nothing to remove; `root_fd_` stays empty, so the next call looks
      // again.
      if (tree.error() == std::errc::no_such_file_or_directory) return {};
      return std::unexpected(io_error(tree.error()));
    }
    root_fd_ = std::move(*tree);
  }
  auto place = tree_place(root_fd_.get(), path, false);
  if (!place) {
    if (nothing_to_remove(place.error())) return {};
    return std::unexpected(io_error(place.error()));
  }
  const int folder = place->folder.get();
  struct stat st {};
  if (::fstatat(folder, place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error(errno));
  }
  // A file or link named directly is deleted without asking the set, which is consulted only for
  // what pruning meets inside a folder.
  if (!S_ISDIR(st.st_mode)) return remove_any_at(folder, place->name);
  // The name was a folder a moment ago. If a link has taken its place, O_NOFOLLOW makes this open
  // fail and the path counts as nothing to remove.
  platform::UniqueFd inner(::openat(folder, place->name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!inner) {
    if (nothing_to_remove(std::error_code(errno, std::generic_category()))) return {};
    return std::unexpected(io_error(errno));
  }
  auto held = prune(inner.get(), path);
  if (!held) return std::unexpected(held.error());
  if (*held > 0) {
    note_kept(path, *held);
    return {};
  }
  // ENOTEMPTY: something the sweep removes later (a file moved aside) still stands there.
  if (::unlinkat(folder, place->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY &&
      errno != EEXIST) {
    return std::unexpected(io_error(errno));
  }
  return {};
}

// Suppose lib holds a.so from the record and notes.txt that is not in it: a.so is deleted,
// notes.txt counts as 1, and lib stays.
std::expected<std::uint64_t, UpdateError> DroppedEntries::prune(int folder, const std::string& path) {
  auto items = list_folder(folder);
  if (!items) return std::unexpected(io_error(items.error()));
  std::uint64_t held = 0;
  for (const FolderItem& item : *items) {
    const std::string child = path + "/" + item.name;
    if (item.folder) {
      platform::UniqueFd inner(::openat(folder, item.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!inner) {
        if (errno == ENOENT) continue;
        return std::unexpected(io_error(errno));
      }
      auto inside = prune(inner.get(), child);
      if (!inside) return inside;
      held += *inside;
      // A folder that counted 0 may still hold a file moved aside or one added after the listing.
      // It then stays without being counted, and its parent meets the same ENOTEMPTY.
      if (*inside == 0 && ::unlinkat(folder, item.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
          errno != ENOTEMPTY && errno != EEXIST) {
        return std::unexpected(io_error(errno));
      }
    } else if (releases_.contains(child)) {
      if (auto removed = remove_any_at(folder, item.name); !removed) return std::unexpected(removed.error());
    } else {
      ++held;  // the user's
    }
  }
  return held;
}

void DroppedEntries::note_kept(std::string path, std::uint64_t files) {
  // A folder kept earlier inside this one is counted in it now.
  std::erase_if(kept_, [&](const KeptFolder& k) { return lies_in(k.path, path); });
  // `path` is moved only now because the erase above still compares with it. Together with the
  // early return in `remove`, this keeps any kept folder from lying inside another.
  kept_.push_back(KeptFolder{std::move(path), files});
}

}  // namespace update_client
