// The release's symlinks, checked and repaired after every run and before a failed run
// returns: a link that is missing or points elsewhere is made again, then each must resolve,
// inside the tree. Every link is read and made from the tree's descriptor (beneath.hpp), so a
// link in the tree never leads the repair elsewhere.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/os_error.hpp"
#include "update-client/beneath.hpp"
#include "update-client/entry_apply.hpp"
#include "update-client/release_links.hpp"

namespace update_client {

namespace {

std::unexpected<UpdateError> repair_error(const std::string& path, std::error_code code, std::string text) {
  return std::unexpected(UpdateError(RepairError{path, io_error(code, std::move(text))}));
}

std::unexpected<UpdateError> refused(const std::string& path, std::string text) {
  return repair_error(path, std::make_error_code(std::errc::invalid_argument), std::move(text));
}

std::expected<std::string, std::error_code> read_link_at(int folder, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

bool lies_inside(const fs::path& folder, const fs::path& path) {
  auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

}  // namespace

std::expected<std::uint64_t, UpdateError> ensure_symlinks(const fs::path& root, std::span<const Entry> entries) {
  std::vector<const Entry*> links;
  for (const Entry& entry : entries) {
    if (entry.kind != EntryKind::Symlink || entry.policy != EntryPolicy::Replace) continue;
    if (!entry_path_is_safe(entry.path)) return refused(entry.path, "unsafe entry path");
    if (!entry.symlink_target || entry.symlink_target->empty()) return refused(entry.path, "symlink has no target");
    links.push_back(&entry);
  }
  if (links.empty()) return 0;
  // The release as a whole, before anything is made: no chain of its links leads out.
  if (auto fault = release_link_fault(entries)) return refused(fault->path, fault->text);

  auto tree = open_tree_root(root, true);
  if (!tree) return repair_error(links.front()->path, tree.error(), tree.error().message());
  const int root_fd = tree->get();
  // A failure is reported once both passes have run: a link made before it (here or by the
  // run) is still checked, and taken away when it leads out.
  std::optional<UpdateError> first_failure;
  auto fail = [&](const std::string& path, std::error_code code, std::string text) {
    if (!first_failure) first_failure = RepairError{path, io_error(code, std::move(text))};
  };
  std::uint64_t count = 0;
  for (const Entry* entry : links) {
    auto place = tree_place(root_fd, entry->path, true);
    if (!place) {
      fail(entry->path, place.error(), lookup_failure_text(root_fd, entry->path, place.error()));
      continue;
    }
    auto current = read_link_at(place->folder.get(), place->name);
    if (!current && current.error() != std::errc::no_such_file_or_directory &&
        current.error() != std::errc::invalid_argument) {
      fail(entry->path, current.error(), current.error().message());
      continue;
    }
    if (current && fs::path(*current) == fs::path(*entry->symlink_target)) continue;
    if (auto made = replace_symlink_at(place->folder.get(), place->name, *entry->symlink_target); !made) {
      fail(entry->path, made.error(), made.error().message());
      continue;
    }
    if (count != UINT64_MAX) ++count;
  }

  // Each must resolve, and inside the tree: a link that leads out through something else
  // standing in it (a link the release does not know) is taken away.
  std::error_code root_ec;
  const fs::path canonical_root = fs::canonical(root, root_ec);
  for (const Entry* entry : links) {
    auto place = tree_place(root_fd, entry->path, false);
    if (!place) continue;  // failed above
    struct stat st {};
    const bool resolves = ::fstatat(place->folder.get(), place->name.c_str(), &st, 0) == 0;
    const int resolve_error = errno;
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(safe_join(root, entry->path), ec);
    if (!root_ec && !ec && !lies_inside(canonical_root, resolved)) {
      (void)::unlinkat(place->folder.get(), place->name.c_str(), 0);
      fail(entry->path, std::make_error_code(std::errc::invalid_argument), "symlink target leaves the install tree");
    } else if (!resolves) {
      fail(entry->path, std::error_code(resolve_error, std::generic_category()),
           common::os_error_message(resolve_error));
    }
  }
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return count;
}

}  // namespace update_client
