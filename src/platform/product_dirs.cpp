#include "platform/product_dirs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/command_line.hpp"
#include "common/log.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env_nonempty(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

// The home folder of the real user in the password database; none when the lookup fails or
// the entry's folder is empty.
std::optional<fs::path> password_database_home() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 512;
  // A buffer that is too small fails with ERANGE; grow it a few times rather than give up.
  for (int attempt = 0; attempt < 8; ++attempt, size *= 2) {
    std::vector<char> buffer(size);
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) continue;
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> home_folder() {
  if (auto home = env_nonempty("HOME")) return fs::path(*home);
  return password_database_home();
}

// An XDG base directory: the variable when it holds an absolute path, else home/fallback.
fs::path xdg_base(const char* variable, const fs::path& home, const char* relative_default) {
  if (auto value = env_nonempty(variable); value && value->front() == '/') return fs::path(*value);
  return home / relative_default;
}

// A runtime folder of ours that others could have made or may change: its product folder
// and the application's, where they exist, checked without following links. A missing one is
// fine: its user makes it (make_runtime_folder).
void check_runtime_folders(ProductDirs& dirs) {
  for (const fs::path& folder : {dirs.runtime.parent_path(), dirs.runtime}) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
      if (errno == ENOENT) return;
      dirs.runtime_error = RuntimeDirError{RuntimeDirErrorKind::Unreachable, folder, errno};
    } else if (auto problem = own_folder_problem(info, ::getuid())) {
      dirs.runtime_error = RuntimeDirError{*problem, folder};
    }
    if (dirs.runtime_error) {
      dirs.runtime.clear();
      return;
    }
  }
}

std::string passed_over_text(const RuntimeDirError& error) { return runtime_dir_error_text(error) + "; ignored"; }

}  // namespace

ProductDirs product_dirs_from_base(const fs::path& base, std::string_view app) {
  return ProductDirs{
      .config = base / "config" / app,
      .data = base / "data" / app,
      .cache = base / "cache" / app,
      .state = base / "state" / app,
      .runtime = base / "runtime" / app,
      .runtime_error = std::nullopt,
      .notes = {},
  };
}

ProductDirs product_dirs_resolve(std::string_view app) {
  std::vector<std::string> notes;
  if (auto home_override = env_nonempty("POCKLET_TESSARINE_HOME")) {
    if (home_override->front() == '/') {
      ProductDirs dirs = product_dirs_from_base(fs::path(*home_override), app);
      check_runtime_folders(dirs);
      return dirs;
    }
    notes.push_back(passed_over_text(
        RuntimeDirError{RuntimeDirErrorKind::RelativePath, *home_override, 0, "POCKLET_TESSARINE_HOME"}));
  }

  ProductDirs dirs;
  dirs.notes = std::move(notes);
  if (auto home = home_folder()) {
    dirs.config = xdg_base("XDG_CONFIG_HOME", *home, ".config") / product_folder_name / app;
    dirs.data = xdg_base("XDG_DATA_HOME", *home, ".local/share") / product_folder_name / app;
    dirs.cache = xdg_base("XDG_CACHE_HOME", *home, ".cache") / product_folder_name / app;
    dirs.state = xdg_base("XDG_STATE_HOME", *home, ".local/state") / product_folder_name / app;
  } else {
    const ProductDirs relative = product_dirs_from_base(fs::path(fallback_base_name), app);
    dirs.config = relative.config;
    dirs.data = relative.data;
    dirs.cache = relative.cache;
    dirs.state = relative.state;
  }

  std::vector<RuntimeDirError> passed_over;
  if (auto runtime = private_runtime_dir(&passed_over)) {
    dirs.runtime = *runtime / product_folder_name / app;
    check_runtime_folders(dirs);
  } else {
    dirs.runtime_error = runtime.error();
  }
  for (const auto& error : passed_over) dirs.notes.push_back(passed_over_text(error));
  return dirs;
}

void log_product_dirs_notes(std::string_view app, std::string_view target) {
  for (const auto& note : product_dirs_resolve(app).notes) common::log::warn(target, "{}", note);
}

std::string product_dirs_usage(std::size_t column) {
  using common::command_line::usage_entry;
  return usage_entry("POCKLET_TESSARINE_HOME", "one folder for all the per-user folders (absolute)", column) +
         usage_entry("XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CACHE_HOME",
                     "move the per-user folders as usual (absolute paths only)", column) +
         usage_entry("TMPDIR, XDG_RUNTIME_DIR",
                     "the runtime folder: the first of these that is\nyours alone (mode 0700)", column);
}

}  // namespace platform
