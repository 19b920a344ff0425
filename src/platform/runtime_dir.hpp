#pragma once
// The user's private runtime folder: where sockets, tokens and other files that only matter
// while programs run are kept. Every program of the suite, and libpocklet (C), must pick the
// same folder, so the rule is fixed here and libpocklet repeats it word for word:
//
//   1. `TMPDIR` when it is set and not empty (taken as it is: the user chose it).
//   2. Else `XDG_RUNTIME_DIR` when it is an absolute path that names a folder (not a symbolic
//      link) owned by the real user id with no group or other permission bits (mode 0700).
//   3. Else "/tmp/pocklet-tessarine-<uid>" (uid = real user id in decimal): created with mode
//      0700 when missing; refused when it is not a folder (a symbolic link counts as not a
//      folder), when another user owns it, or when it has any group or other permission bits.
//
// Each rule that does not apply falls through to the next; only rule 3 can fail. The real
// (not effective) user id is used so a set-user-ID helper that runs as root picks the folder
// of the user who started it.
//
// Joining a name onto the folder (see product_dirs.hpp): a separator is added only when the
// folder does not already end with one, so TMPDIR "/var/t/" and "/var/t" give the same result.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

enum class RuntimeDirErrorKind {
  CreateFailed,     // mkdir or lstat failed for another reason than "exists" (errno in os_error)
  NotAFolder,       // the path exists but is a file, a symbolic link or something else
  ForeignOwner,     // another user owns the folder
  OpenPermissions,  // group or other users have permission bits on the folder
};

struct RuntimeDirError {
  RuntimeDirErrorKind kind;
  std::filesystem::path path;
  int os_error = 0;  // errno for CreateFailed, else 0
};

// One line for logs and dialogs, e.g. "runtime folder /tmp/pocklet-tessarine-1000 is owned by
// another user".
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
std::expected<std::filesystem::path, RuntimeDirError> resolve_runtime_dir(const RuntimeDirInputs& inputs);

// Applies the rule with the current environment and the real user id. Creates only the
// fallback folder of rule 3, and only when it is missing.
std::expected<std::filesystem::path, RuntimeDirError> private_runtime_dir();

// Checks that `path` is a folder owned by `uid` without group/other permission bits
// (lstat: a symbolic link is refused). Used by rule 2 and rule 3.
std::expected<void, RuntimeDirError> check_private_folder(const std::filesystem::path& path, uid_t uid);

}  // namespace platform
