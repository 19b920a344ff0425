// Sweeping what interrupted or refused changes left in the tree and the staging folder,
// recognised by name (see entry_apply.hpp for the families).

#include <unistd.h>

#include <cctype>
#include <string_view>

#include "common/utf8.hpp"
#include "update-client/entry_apply.hpp"
#include "update-client/update_run.hpp"

namespace update_client {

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

}  // namespace

bool sweep_tree(const fs::path& folder, const fs::path& left_alone) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory;
  bool complete = true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path == left_alone) continue;
    // The type the listing gave (no look of its own per entry); a link is never followed.
    std::error_code type_ec;
    if (!it->is_symlink(type_ec) && it->is_directory(type_ec)) {
      if (!sweep_tree(path)) complete = false;
      continue;
    }
    std::string name = path.filename().string();
    if (!common::utf8::is_valid(name)) continue;
    if (auto base = numbered_base(name, ".update-old")) {
      fs::path original = path.parent_path() / std::string(*base);
      if (path_exists(original)) {
        if (::unlink(path.c_str()) != 0) complete = false;
      } else if (::rename(path.c_str(), original.c_str()) != 0) {
        complete = false;
      }
    } else if (is_deleted_leftover(name)) {
      if (::unlink(path.c_str()) != 0) complete = false;
    }
  }
  if (ec) complete = false;
  return complete;
}

void sweep_leftovers(const UpdaterConfig& config, const fs::path& marker) {
  // A launcher's lock and records in the tree are that launcher's, never a leftover.
  bool root_clean = sweep_tree(config.root, config.root / kStateFolderName);
  bool staging_clean = sweep_tree(config.staging);
  if (root_clean && staging_clean) (void)::unlink(marker.c_str());
}

}  // namespace update_client
