#pragma once
// The programs the launcher starts: where each executable lies below the install root, when
// launching is allowed, and how a program is started and remembered.
//
// On Linux there are no application bundles: a program folder is always install root/folder
// and its executable folder/id.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "game-launcher/child_registry.hpp"
#include "game-launcher/update_state_kind.hpp"

namespace game_launcher {

struct ProgramEntry {
  std::string_view folder;        // program folder below the install root
  std::string_view id;            // the executable's name in that folder
  std::string_view registry_key;  // key of its children in the registry
  std::string_view display_name;  // its name in messages
  std::string_view error_title;   // title of the modal that shows a failed launch
};

// The five programs: the 3D world client, the sync program, the film tool, the firmware
// updater and the emulator.
std::span<const ProgramEntry> program_table();
std::optional<ProgramEntry> find_program(std::string_view id);

inline constexpr std::string_view kLaunchRefused =
    "Finish the installation check or repair before launching applications.";

// Whether launching is allowed in this update state.
bool launching_allowed(UpdateStateKind state);

// The program folder, or the refusal while the check runs or the installation needs repair.
// Whether the folder exists is not tested.
std::expected<std::filesystem::path, std::string> launch_gate(UpdateStateKind state,
                                                              const std::filesystem::path& install_root,
                                                              std::string_view folder);

// The executable of a program: folder/id.
std::filesystem::path program_executable_path(const std::filesystem::path& folder, std::string_view id);

// Starts the program with no arguments, its folder as working folder and the launcher's
// environment and standard streams, and records it under the key. The process id, or the
// message for the caller's error modal: the refusal of launch_gate, or
// "Could not start {display name}.\n\n{executable}\n\n{system error}".
std::expected<pid_t, std::string> launch_program(UpdateStateKind state, const std::filesystem::path& install_root,
                                                 ChildRegistry& children, std::string_view folder,
                                                 std::string_view id, std::string_view registry_key,
                                                 std::string_view display_name);

}  // namespace game_launcher
