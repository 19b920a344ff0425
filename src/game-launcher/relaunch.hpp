#pragma once
// The restart after an applied update: the single-instance lock is closed first so the new
// launcher can take it while this one ends, then the launcher's own executable is started
// again with this process's arguments, environment, working folder and standard streams.

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace game_launcher {

// This process's command-line arguments after the program name (from /proc/self/cmdline).
std::vector<std::string> own_arguments();

// Starts the new launcher and lets it go (never waited for). The error is the log text:
// "cannot relaunch the launcher: its own path is unknown" or
// "failed to relaunch the updated launcher: {exe}: {system error}".
std::expected<pid_t, std::string> start_new_launcher();

// Closes the lock, starts the new launcher (a failure is logged) and ends the process with
// status 0 after flushing the standard streams and the log.
[[noreturn]] void relaunch_launcher(platform::UniqueFd& lock);

}  // namespace game_launcher
