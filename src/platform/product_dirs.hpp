#pragma once
// The per-user folders of every program of the suite. Each program passes its application name
// ("sync", "renewbox", "launcher", "vrel2", "vrel2-desktop"); the folders of all programs lie
// side by side under one product folder, so programs find each other's runtime files (the
// emulator's USB endpoint and infrared adverts live in the runtime folder of "vrel2").
//
// Rule (the environment is read afresh at every call):
//   1. POCKLET_TESSARINE_HOME set to an absolute path: product_dirs_from_base(its value, app),
//      i.e. <value>/{config,data,cache,state,runtime}/<app>. The value is taken as raw bytes.
//      A relative value is ignored, as the XDG rules do for their variables: it would name
//      another folder in each program's working folder (a note says so).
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
//      with the private runtime folder of runtime_dir.hpp (a private TMPDIR, else a private
//      XDG_RUNTIME_DIR, else /tmp/pocklet-tessarine-<uid> made 0700 and owner-checked).
//      libpocklet's emulator endpoint folder is exactly runtime("vrel2"):
//        POCKLET_TESSARINE_HOME absolute -> <value> "/runtime/vrel2"
//        otherwise                      -> <private runtime folder> "/Pocklet Tessarine/vrel2"
//   The two folders of ours below the base ("Pocklet Tessarine" or "runtime", then the
//   application's), where they exist, must be folders of the real user, not links, that
//   nobody else may write to (own_folder_problem); otherwise runtime_error names the first
//   that is not and `runtime` is empty.
//
// Joining: a separator is added only where the left side does not already end with one, and
// joining onto an empty path yields the right side alone (TMPDIR "/var/t/" gives
// "/var/t/Pocklet Tessarine/sync", never "//").
//
// Nothing is created except the fallback /tmp/pocklet-tessarine-<uid> folder itself (claiming it
// is what makes it private); each user of a runtime folder makes it with make_runtime_folder
// (private_folder.hpp), which checks again what it opens.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The environment values the rule passed over and why, one line each, for the program to
  // say in its log at start (log_product_dirs_notes).
  std::vector<std::string> notes;
};

// base/{config,data,cache,state,runtime}/app.
ProductDirs product_dirs_from_base(const std::filesystem::path& base, std::string_view app);

// The rule above. Never fails: the five paths are always filled, apart from `runtime` when the
// private runtime folder is refused (see runtime_error).
ProductDirs product_dirs_resolve(std::string_view app);

// Writes the notes of product_dirs_resolve(app) to the log as warnings with `target`, once per
// call: each program calls it after its logging is set up.
void log_product_dirs_notes(std::string_view app, std::string_view target);

// The --help lines of the variables the rule reads, their texts from `column` on.
std::string product_dirs_usage(std::size_t column);

}  // namespace platform
