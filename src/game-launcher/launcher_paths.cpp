#include "game-launcher/launcher_paths.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "platform/current_exe.hpp"
#include "platform/product_dirs.hpp"
#include "update-client/hash.hpp"
#include "update-client/manifest.hpp"

namespace game_launcher {

namespace fs = std::filesystem;

std::optional<fs::path> own_exe_path() {
  static std::once_flag once;
  static std::optional<fs::path> cached;
  std::call_once(once, [] {
    auto exe = platform::current_exe();
    if (exe) {
      cached = std::move(*exe);
    } else {
      common::log::error("game_launcher::update", "cannot resolve the launcher's own path: {}",
                         common::os_error_message(exe.error()));
    }
  });
  return cached;
}

bool has_bundle_identifier() { return false; }

fs::path decide_install_root() {
  if (const char* value = std::getenv(kInstallRootVariable); value && common::utf8::is_valid(value)) {
    return fs::path(value);
  }
  const fs::path exe = own_exe_path().value_or(fs::path("."));
  // Like asking for a parent that may not exist: "/" and "" have none.
  if (exe.empty() || exe == exe.root_path()) return fs::path(".");
  return exe.parent_path();
}

fs::path update_state_dir(const fs::path& install_root) {
  if (std::getenv(kInstallRootVariable) != nullptr) return install_root / update_client::kStateFolderName;
  const fs::path state = platform::product_dirs_resolve("launcher").state;
  std::error_code ec;
  fs::path canonical = fs::canonical(install_root, ec);
  if (ec) canonical = install_root;
  const auto hex = update_client::hash_to_hex(update_client::hash_bytes(std::string_view(canonical.native())));
  return state / "updater" / hex;
}

}  // namespace game_launcher
