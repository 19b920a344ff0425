#pragma once
// Where a release's links lead once the release stands in the tree. A link's target is
// followed through the release's own links (a link to a link, a link to a folder link), not
// read as text alone: "l2 -> ." makes "l1 -> l2/.." the folder above the tree although its
// text stays inside. Whatever else stands in the tree is never passed through by the updater
// (beneath.hpp), and a link that leads out through it is caught when the links are checked on
// disk (ensure_symlinks).

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "update-client/manifest.hpp"

namespace update_client {

struct LinkFault {
  std::string path;  // the entry at fault
  std::string text;  // what is wrong with it, e.g. "symlink target leaves the install tree"
};

// Whether a symlink at `link_path` (a manifest path) with this target stays in the tree, by
// its text alone: what one entry can tell without the rest of its release.
bool symlink_target_stays_inside(std::string_view link_path, std::string_view target);

// The first entry, in manifest order, that a release must not have: a link whose target
// resolves outside the tree or runs round a loop of the release's links, or an entry that
// lies below one of the release's links (it would be written wherever that link leads).
std::optional<LinkFault> release_link_fault(std::span<const Entry> entries);

}  // namespace update_client
