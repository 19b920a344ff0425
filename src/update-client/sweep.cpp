// Sweeping what interrupted or refused changes left in the tree and the staging folder,
// recognised by name (see entry_apply.hpp for the families). Nothing is reached through a
// link: each folder is walked from its own descriptor.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string_view>

#include "common/utf8.hpp"
#include "platform/unique_fd.hpp"
#include "update-client/beneath.hpp"
#include "update-client/update_run.hpp"

namespace update_client {

namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// For ".{base}{suffix}{digits}" with a non-empty base: the base.
std::optional<std::string_view> numbered_base(std::string_view name, std::string_view suffix) {
  if (!name.starts_with('.')) return std::nullopt;
  std::string_view rest = name.substr(1);
  std::size_t at = rest.rfind(suffix);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  if (!all_digits(rest.substr(at + suffix.size()))) return std::nullopt;
  return rest.substr(0, at);
}

// ".{stem}.__temp__XXXXXX" (or ".__temp__XXXXXX"): a self-replacement copy that was never
// renamed into place.
bool is_self_replace_temp(std::string_view name) {
  if (!name.starts_with('.') || name.size() < 15) return false;
  std::string_view tail = name.substr(name.size() - 6);
  for (char c : tail) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return name.substr(0, name.size() - 6).ends_with(".__temp__");
}

bool is_deleted_leftover(std::string_view name) {
  if (!name.starts_with('.')) return false;
  for (std::string_view suffix : {".update-tmp", ".__selfdelete__.exe", ".__relocated__.exe", ".__temp__.exe"}) {
    if (name.ends_with(suffix)) return true;
  }
  return is_self_replace_temp(name) || numbered_base(name, ".update-removed").has_value();
}

// One folder, from its descriptor: every rename and deletion acts on a name in it, and a
// sub-folder is entered only as a folder, never through a link.
bool sweep_folder(int folder, std::string_view left_alone = {}) {
  auto items = list_folder(folder);
  if (!items) return false;
  bool complete = true;
  for (const FolderItem& item : *items) {
    if (!left_alone.empty() && item.name == left_alone) continue;
    const char* name = item.name.c_str();
    if (item.folder) {
      platform::UniqueFd inner(::openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (inner ? !sweep_folder(inner.get()) : errno != ENOENT) complete = false;
      continue;
    }
    if (!common::utf8::is_valid(item.name)) continue;
    if (auto base = numbered_base(item.name, ".update-old")) {
      const std::string original(*base);
      struct stat st {};
      if (::fstatat(folder, original.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (::unlinkat(folder, name, 0) != 0) complete = false;
      } else if (::renameat(folder, name, folder, original.c_str()) != 0) {
        complete = false;
      }
    } else if (is_deleted_leftover(item.name)) {
      if (::unlinkat(folder, name, 0) != 0) complete = false;
    }
  }
  return complete;
}

}  // namespace

bool sweep_tree(const fs::path& folder, const fs::path& left_alone) {
  platform::UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno == ENOENT;
  const std::string skipped = left_alone.parent_path() == folder ? left_alone.filename().string() : std::string();
  return sweep_folder(fd.get(), skipped);
}

void sweep_leftovers(const UpdaterConfig& config, const fs::path& marker) {
  // A launcher's lock and records in the tree are that launcher's, never a leftover.
  bool root_clean = sweep_tree(config.root, config.root / kStateFolderName);
  bool staging_clean = sweep_tree(config.staging);
  if (root_clean && staging_clean) (void)::unlink(marker.c_str());
}

}  // namespace update_client
