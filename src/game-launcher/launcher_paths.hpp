#pragma once
// Where the launcher lives and keeps its update state.
//
// On Linux there are no application bundles: the install root is POCKLET_INSTALL_ROOT when it
// is set to valid UTF-8, otherwise the folder of the launcher's executable.

#include <filesystem>
#include <optional>

namespace game_launcher {

inline constexpr const char* kInstallRootVariable = "POCKLET_INSTALL_ROOT";

// The launcher's executable path as the system reports it, captured on the first call (from
// any thread) and copied out on every call. Nothing when the system cannot tell; the failure
// is logged once.
std::optional<std::filesystem::path> own_exe_path();

// Whether the launcher runs from an application bundle with an identifier: never on Linux.
bool has_bundle_identifier();

// The install root: POCKLET_INSTALL_ROOT as given (no existence check) when set to valid
// UTF-8; otherwise the executable's parent folder, with "." standing in for an unknown
// executable (whose parent is the empty path, so relative paths resolve against the working
// folder).
std::filesystem::path decide_install_root();

// The update state folder of an install root: root/".state" whenever POCKLET_INSTALL_ROOT is
// present (whatever its value; releases never carry that folder and updates never change
// it); otherwise the launcher's product state folder /"updater"/ the BLAKE3 hex of the root
// made canonical (the root as given when that fails), so every path to one tree shares one
// folder. Nothing is created.
std::filesystem::path update_state_dir(const std::filesystem::path& install_root);

}  // namespace game_launcher
