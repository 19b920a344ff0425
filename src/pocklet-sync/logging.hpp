#pragma once
// The sync program's logging set-up: records go to standard error and are appended to
// "pocklet-sync.log" in the state folder of the product folders for "sync".

#include <filesystem>
#include <string_view>

#include "common/log.hpp"

namespace pocklet_sync::logging {

inline constexpr std::string_view kDefaultFilter =
    "warn,pocklet_sync=info,pocklet_sync_gui=info,pocklet_device=info,pocklet_usb=info";
inline constexpr std::string_view kLogFileName = "pocklet-sync.log";
inline constexpr std::string_view kInitTarget = "pocklet_sync::logging";

// The state folder of "sync" joined with "pocklet-sync.log".
std::filesystem::path log_file_path();

// What logging_init installs.
common::log::Setup logging_setup();

// Installs the process-wide logger, first thing in the program. A second installation stops
// the program with "Unable to install global subscriber".
void logging_init();

}  // namespace pocklet_sync::logging
