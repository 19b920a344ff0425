#pragma once
// The user's private runtime folder: where sockets, tokens and other files that only matter
// while programs run are kept. Every program of the suite, and libpocklet (C), must pick the
// same folder, so the rule is fixed here and libpocklet repeats it word for word:
//
//   1. `TMPDIR` when it is set to an absolute path that names a private folder of the real
//      user: a folder (not a symbolic link) owned by the real user id with no group or other
//      permission bits (mode 0700).
//   2. Else `XDG_RUNTIME_DIR` when it is an absolute path that names a private folder.
//   3. Else "/tmp/pocklet-tessarine-<uid>" (uid = real user id in decimal): created with mode
//      0700 when missing; refused when it is not a private folder.
//
// A TMPDIR shared with other users (such as /tmp itself) is passed over: anyone could make
// the folders below it first and take the sockets and tokens put there. A relative TMPDIR
// or XDG_RUNTIME_DIR is ignored (it would name another folder in each program's working
// folder). What was passed over and why is reported to the caller, who says it in its log.
// Each rule that does not apply falls through to the next; only rule 3 can fail. The real
// (not effective) user id is used so a set-user-ID helper that runs as root picks the folder
// of the user who started it.
//
// Joining a name onto the folder (see product_dirs.hpp): a separator is added only when the
// folder does not already end with one, so TMPDIR "/var/t/" and "/var/t" give the same result.

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class RuntimeDirErrorKind {
  CreateFailed,     // mkdir failed for another reason than "exists" (errno in os_error)
  Unreachable,      // the folder could not be examined or opened (errno in os_error)
  NotAFolder,       // the path exists but is a file or something else
  SymbolicLink,     // a symbolic link stands where the folder belongs
  ForeignOwner,     // another user owns the folder
  OpenPermissions,  // others have permission bits on it (for our own folders: write bits)
  RelativePath,     // the variable holds a relative path (`path` is its value)
};

struct RuntimeDirError {
  RuntimeDirErrorKind kind;
  std::filesystem::path path;
  int os_error = 0;       // errno for CreateFailed and Unreachable, else 0
  std::string variable = {};  // the environment variable that named the folder, when one did
};

// One line for logs and dialogs, e.g. "runtime folder /tmp/pocklet-tessarine-1000 is owned by
// another user", "runtime folder /tmp from TMPDIR is open to other users" or "TMPDIR is not an
// absolute path: "tmp"".
std::string runtime_dir_error_text(const RuntimeDirError& error);

// The folder of rule 3 for this user id ("/tmp/pocklet-tessarine-<uid>").
std::filesystem::path fallback_runtime_dir(uid_t uid);

// What the rule reads, so it can be applied to any inputs (tests use a scratch fallback parent).
struct RuntimeDirInputs {
  std::optional<std::string> tmpdir;           // TMPDIR, when set
  std::optional<std::string> xdg_runtime_dir;  // XDG_RUNTIME_DIR, when set
  uid_t uid = 0;
  std::filesystem::path fallback_parent = "/tmp";
};

// Applies the rule to the given inputs; rule 3 uses fallback_parent / "pocklet-tessarine-<uid>".
// Each value the rule passed over is added to `passed_over` when given.
std::expected<std::filesystem::path, RuntimeDirError> resolve_runtime_dir(
    const RuntimeDirInputs& inputs, std::vector<RuntimeDirError>* passed_over = nullptr);

// Applies the rule with the current environment and the real user id. Creates only the
// fallback folder of rule 3, and only when it is missing.
std::expected<std::filesystem::path, RuntimeDirError> private_runtime_dir(
    std::vector<RuntimeDirError>* passed_over = nullptr);

// Checks that `path` is a folder owned by `uid` without group/other permission bits
// (lstat: a symbolic link is refused). Used for the three sources of the rule.
std::expected<void, RuntimeDirError> check_private_folder(const std::filesystem::path& path, uid_t uid);

// What makes `info` (of a folder we keep inside the private runtime folder, not following
// links) unfit: not a folder, another owner, or write bits for others. Read and search bits
// for others are no problem here: whoever uses the folder narrows it to 0700.
std::optional<RuntimeDirErrorKind> own_folder_problem(const struct stat& info, uid_t uid);

}  // namespace platform
