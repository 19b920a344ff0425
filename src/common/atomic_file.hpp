#pragma once
// Replaces a file whole: the bytes go to a temporary file beside the target, are flushed
// to disk, and the temporary is renamed over the target. Readers see the old or the new
// content, never a mix, and a failure leaves the old file untouched.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace common {

// Errors carry the errno-style code and the path that failed.
struct FileError {
  std::error_code code;
  std::filesystem::path path;
  std::string text() const;
};

std::expected<void, FileError> write_file_atomic(const std::filesystem::path& target,
                                                 std::span<const std::uint8_t> bytes);
std::expected<void, FileError> write_file_atomic(const std::filesystem::path& target, std::string_view text);

// Reads a whole file, refusing one larger than `max_bytes` (EFBIG) before reading it.
std::expected<std::string, FileError> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace common
