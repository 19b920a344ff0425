#include "update-client/manifest.hpp"

#include <array>

namespace update_client {

std::string_view platform_name(Platform platform) {
  switch (platform) {
    case Platform::MacosAarch64: return "macos-aarch64";
    case Platform::MacosX86_64: return "macos-x86_64";
    case Platform::WindowsX86_64: return "windows-x86_64";
    case Platform::LinuxX86_64: return "linux-x86_64";
    case Platform::LinuxAarch64: return "linux-aarch64";
  }
  return "linux-x86_64";
}

std::string_view entry_kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::File: return "file";
    case EntryKind::Symlink: return "symlink";
    case EntryKind::Dir: return "dir";
  }
  return "file";
}

std::string_view entry_policy_name(EntryPolicy policy) {
  return policy == EntryPolicy::CreateOnly ? "create-only" : "replace";
}

Platform build_platform() {
#if defined(__aarch64__)
  return Platform::LinuxAarch64;
#else
  return Platform::LinuxX86_64;
#endif
}

namespace {

void feed_u64(Hasher& hasher, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(bytes);
}

void feed_byte(Hasher& hasher, std::uint8_t value) { hasher.update(std::span(&value, 1)); }

void feed_text(Hasher& hasher, std::string_view text) {
  feed_u64(hasher, text.size());
  hasher.update(text);
}

}  // namespace

Hash version_hash_of(const Manifest& manifest) {
  Hasher hasher;
  const std::array<std::uint8_t, 4> constant{1, 0, 0, 0};
  hasher.update(constant);
  hasher.update(platform_name(manifest.platform));
  feed_byte(hasher, 0xFF);
  for (const Entry& entry : manifest.entries) {
    feed_text(hasher, entry.path);
    feed_byte(hasher, static_cast<std::uint8_t>(entry.kind));
    if (entry.object_hash) {
      feed_byte(hasher, 0x01);
      hasher.update(*entry.object_hash);
    } else {
      feed_byte(hasher, 0x00);
    }
    feed_u64(hasher, entry.size.value_or(0));
    feed_byte(hasher, entry.exec ? 1 : 0);
    feed_text(hasher, entry.symlink_target.value_or(std::string()));
    feed_byte(hasher, static_cast<std::uint8_t>(entry.policy));
  }
  return hasher.finalize();
}

bool compute_version_hash(const Manifest& manifest) { return version_hash_of(manifest) == manifest.version_hash; }

bool entry_path_in_state_folder(std::string_view path) {
  return path.starts_with(kStateFolderName) &&
         (path.size() == kStateFolderName.size() || path[kStateFolderName.size()] == '/');
}

bool entry_path_is_safe(std::string_view path) {
  // Every segment names a child, so a path names one place strictly inside the tree: "" and
  // "." would name the tree itself (a file entry there would replace the whole install),
  // empty and "." segments spell one place several ways, ".." climbs out. A NUL would end the
  // path early at the system call, so "x/..\0" would name the tree's root itself. The state
  // folder holds a running launcher's lock and records, which a release must never replace.
  if (path.find('\0') != std::string_view::npos || entry_path_in_state_folder(path)) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace update_client
