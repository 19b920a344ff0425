#pragma once
// A release: the platform it is for, its entries (files, symlinks, folders) and the version
// hash computed from those two alone. The same JSON form serves the manifests the update
// service publishes and the installed record "installed.json".

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "update-client/hash.hpp"

namespace update_client {

enum class Platform : std::uint8_t { MacosAarch64 = 0, MacosX86_64 = 1, WindowsX86_64 = 2, LinuxX86_64 = 3, LinuxAarch64 = 4 };
enum class EntryKind : std::uint8_t { File = 0, Symlink = 1, Dir = 2 };
enum class EntryPolicy : std::uint8_t { Replace = 0, CreateOnly = 1 };

// "macos-aarch64", "macos-x86_64", "windows-x86_64", "linux-x86_64", "linux-aarch64".
std::string_view platform_name(Platform platform);
std::string_view entry_kind_name(EntryKind kind);      // "file", "symlink", "dir"
std::string_view entry_policy_name(EntryPolicy policy);  // "replace", "create-only"

// The platform this build follows: linux-x86_64 or linux-aarch64.
Platform build_platform();

struct Entry {
  std::string path;  // relative, "/"-separated, every segment a name (see entry_path_is_safe)
  EntryKind kind = EntryKind::File;
  std::optional<Hash> object_hash;
  std::optional<std::uint64_t> size;
  bool exec = false;
  std::optional<std::string> symlink_target;  // stored verbatim
  EntryPolicy policy = EntryPolicy::Replace;

  bool operator==(const Entry&) const = default;
};

struct Manifest {
  std::uint32_t format_version = 1;
  Platform platform = Platform::LinuxX86_64;
  Hash version_hash{};
  std::vector<Entry> entries;

  bool operator==(const Manifest&) const = default;
};

// The BLAKE3 of the manifest's preimage: the constant 1 (u32 LE), the platform text, 0xFF,
// then every entry's fields in order (see manifest.cpp). format_version is not part of it.
Hash version_hash_of(const Manifest& manifest);
// True when version_hash_of(manifest) equals its version_hash.
bool compute_version_hash(const Manifest& manifest);

// The folder at the top of an install tree where a launcher started with
// POCKLET_INSTALL_ROOT keeps its lock, installed record and object store. It belongs to that
// one install: no release carries it and no update changes it.
inline constexpr std::string_view kStateFolderName = ".state";

// True for the state folder and every path below it.
bool entry_path_in_state_folder(std::string_view path);

// True for a path that names one place strictly inside the tree and outside its state
// folder: segments separated by single "/", none of them empty, "." or "..", no NUL, and a
// first segment other than ".state". False for "", ".", "/a", "a/", "a//b", "a/./b",
// "a/../b", "x\0" and ".state/a".
bool entry_path_is_safe(std::string_view path);

// Decodes a manifest from JSON (object or positional array form). A failure carries the
// reader's message as "{} at line {} column {}".
std::expected<Manifest, std::string> parse_manifest(std::span<const std::uint8_t> bytes);
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// The pretty JSON form of "installed.json": two-space indent, keys in field order, absent
// optional fields left out, no final line break. Fails with the writer's message when a
// text is not valid UTF-8.
std::expected<std::string, std::string> write_manifest_json(const Manifest& manifest);

}  // namespace update_client
