#pragma once
// The per-user folders of every program of the suite. Each program passes its application name
// ("sync", "renewbox", "launcher", "vrel2", "vrel2-desktop"); the folders of all programs lie
// side by side under one product folder, so programs find each other's runtime files (the
// emulator's USB endpoint and infrared adverts live in the runtime folder of "vrel2").
//
// Rule (the environment is read afresh at every call):
//   1. POCKLET_TESSARINE_HOME set and not empty: product_dirs_from_base(its value, app), i.e.
//      <value>/{config,data,cache,state,runtime}/<app>. The value is taken as raw bytes and
//      may be relative.
//   2. Otherwise, with a home folder h (HOME when set and not empty, else the password
//      database entry of the real user id; an empty entry counts as none):
//        config  = ($XDG_CONFIG_HOME or h/.config)      / "Pocklet Tessarine" / app
//        data    = ($XDG_DATA_HOME   or h/.local/share) / "Pocklet Tessarine" / app
//        state   = ($XDG_STATE_HOME  or h/.local/state) / "Pocklet Tessarine" / app
//        cache   = ($XDG_CACHE_HOME  or h/.cache)       / "Pocklet Tessarine" / app
//      An XDG variable that is unset, empty or relative is ignored.
//   3. No home folder: config, data, cache and state come from
//      product_dirs_from_base(".pocklet-tessarine", app), relative to the current folder.
//   Runtime, unless rule 1 applies, never depends on the home folder:
//        runtime = <private runtime folder> / "Pocklet Tessarine" / app
//      with the private runtime folder of runtime_dir.hpp (TMPDIR when set and not
//      empty, else a private XDG_RUNTIME_DIR, else /tmp/pocklet-tessarine-<uid> made 0700 and
//      owner-checked). libpocklet's emulator endpoint folder is exactly runtime("vrel2"):
//        POCKLET_TESSARINE_HOME set and not empty -> <value> "/runtime/vrel2"
//        otherwise                                -> <private runtime folder> "/Pocklet Tessarine/vrel2"
//
// Joining: a separator is added only where the left side does not already end with one, and
// joining onto an empty path yields the right side alone (TMPDIR "/var/t/" gives
// "/var/t/Pocklet Tessarine/sync", never "//").
//
// Nothing is created except the fallback /tmp/pocklet-tessarine-<uid> folder itself (claiming it
// is what makes it private); each user of a folder creates what it needs below it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime_dir.hpp"

namespace platform {

inline constexpr std::string_view product_folder_name = "Pocklet Tessarine";
inline constexpr std::string_view fallback_base_name = ".pocklet-tessarine";

struct ProductDirs {
  std::filesystem::path config;   // settings files
  std::filesystem::path data;     // the program's documents and data files
  std::filesystem::path cache;    // files that may be thrown away
  std::filesystem::path state;    // state and log files
  std::filesystem::path runtime;  // sockets, session folders; empty when runtime_error is set
  // Set when no private runtime folder could be had (the fallback folder is another user's,
  // open to others, or could not be made). `runtime` is then empty: a caller that needs it
  // reports runtime_dir_error_text(*runtime_error) and must not place files anywhere else.
  std::optional<RuntimeDirError> runtime_error;
};

// base/{config,data,cache,state,runtime}/app.
ProductDirs product_dirs_from_base(const std::filesystem::path& base, std::string_view app);

// The rule above. Never fails: the five paths are always filled, apart from `runtime` when the
// private runtime folder is refused (see runtime_error).
ProductDirs product_dirs_resolve(std::string_view app);

// The --help lines of the variables the rule reads, their texts from `column` on.
std::string product_dirs_usage(std::size_t column);

}  // namespace platform
