#pragma once
// The updater's logging set-up: records go to standard error and are appended to
// "renewbox.log" in the state folder of the product folders for "renewbox".

#include <filesystem>
#include <string_view>

#include "common/log.hpp"

namespace renewbox_gui {

inline constexpr std::string_view kDefaultLogFilter =
    "warn,renewbox=info,renewbox_gui=info,pocklet_device=info,pocklet_usb=info";
inline constexpr std::string_view kLogFileName = "renewbox.log";

// The state folder of "renewbox" joined with "renewbox.log".
std::filesystem::path log_file_path();

// What renewbox_logging_init installs.
common::log::Setup logging_setup();

// Installs the process-wide logger, first thing in the program. A second installation stops
// the program with "Unable to install global subscriber".
void renewbox_logging_init();

}  // namespace renewbox_gui
