#pragma once
// Starting the device helper: find the program, check how it is installed, make it
// set-user-ID root once through an administrator prompt, prepare a private session folder
// with a random token, start the helper, connect to its socket and greet it.
// Log target: "pocklet_device::spawn". Everything blocks the calling thread.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_guard.hpp"
#include "pocklet-device/device_error.hpp"
#include "pocklet-device/helper_connection.hpp"

namespace pocklet_device {

inline constexpr std::string_view kHelperProgramName = "pocklet-device-helper";

// What the client learns about the helper before starting it. The helper loads the system's
// installed libusb-1.0 through the ordinary loader path, which a set-user-ID program may
// use, so only the set-user-ID state decides whether arming is needed.
struct HelperFacts {
  bool setuid_root = false;  // owned by uid 0 with the set-user-ID bit (following links)
};

// The facts as the log says them after the helper's path: "is set-user-ID root" or "is not
// set-user-ID root".
std::string helper_facts_text(const HelperFacts& facts);

// POCKLET_DEVICE_HELPER_BIN when set (as it is); else the first existing of: beside the
// running executable, then "Device/pocklet-device-helper" in each of the four folders
// above the executable's folder; else the path beside the executable; with no executable
// path, the bare program name.
std::filesystem::path helper_locate();

HelperFacts helper_facts(const std::filesystem::path& helper);

// Why a helper path cannot be armed: the administrator is asked only about an absolute path
// to an existing regular file.
struct HelperPathProblem {
  enum class Kind { Relative, Missing, NotRegularFile, Unexaminable };
  Kind kind;
  int error = 0;  // Unexaminable: the errno of stat
};

// "not an absolute path", "no such file", "not a regular file", or "cannot be examined: " with
// the errno's text.
std::string helper_path_problem_text(const HelperPathProblem& problem);

// The problem of `helper` as an arming target, or nullopt when it can be armed. Links are
// followed: what counts is the file they lead to.
std::optional<HelperPathProblem> helper_path_problem(const std::filesystem::path& helper);

// The shell commands that arm the helper: empty when it is already set-user-ID root.
std::vector<std::string> helper_arming_commands(const std::filesystem::path& helper, const HelperFacts& facts);

// Arms the helper when the facts call for it. The administrator is asked only for a helper
// that is an absolute path to an existing regular file; the commands name its resolved
// path, so a symbolic link cannot redirect them. A dismissed prompt is NotAuthorized; any
// other failure HelperFailedToStart.
std::expected<void, DeviceError> helper_arm(const std::filesystem::path& helper, const HelperFacts& facts);

struct HelperSessionRequest {
  std::filesystem::path socket_path;
  std::filesystem::path token_path;
  std::uint32_t peer_uid;
  pid_t watch_pid;
  int messages_fd = -1;  // the helper's standard error; -1 leaves it this program's
};

// The helper's command line for a session.
std::vector<std::string> helper_command_line(const std::filesystem::path& helper, const HelperSessionRequest& request);

// Locate, check, arm and start. The helper inherits the standard streams. When the caller
// has no VREL2_USB_DIR (unset or empty: libpocklet ignores an empty one), the helper is given the emulator endpoint folder that this process
// would search, because the loader strips TMPDIR from a set-user-ID program's environment.
std::expected<platform::ChildGuard, DeviceError> helper_locate_and_start(const HelperSessionRequest& request);

// The whole start in `runtime_dir`: session folder "s-<12 hex digits>" (0700, session_folder.hpp;
// abandoned ones are swept first) holding the 32-byte token (0600), start, connect within 10
// seconds, greet (only the started helper: helper_peer.hpp). The token file is removed after
// the greeting; the folder goes with the connection, or with the helper when the start fails. The helper's standard error is a pipe
// whose lines go to this program's log (helper_messages.hpp), also those of a helper that did
// not serve.
std::expected<HelperConnection, DeviceError> helper_session_open_in(const std::filesystem::path& runtime_dir);

// helper_session_open_in the runtime folder of the program's application name ("sync",
// "renewbox").
std::expected<HelperConnection, DeviceError> helper_session_open(std::string_view app);

}  // namespace pocklet_device
