#pragma once
// The expected token of a session: the whole token file, byte for byte.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/atomic_file.hpp"

namespace device_helper {

// A token can only match when it fits in a Hello frame, so a larger file is refused unread.
inline constexpr std::size_t kMaxTokenFile = 64 * 1024;

// Only a regular file is read, and the last part of the path is not followed when it is a
// link (ELOOP); a FIFO or device is refused (EINVAL) without waiting for a writer.
std::expected<std::vector<std::uint8_t>, common::FileError> read_token_file(const std::filesystem::path& path);

// Why a token file could not be read, for the helper's message.
std::string token_file_error_text(const common::FileError& error);

// True when `expected` is not empty, `offered` has its length and every byte is equal. The
// comparison visits every byte whatever it finds, so its time tells nothing about where
// the first difference lies.
bool token_matches(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> offered);

// Overwrites and empties the token.
void forget_token(std::vector<std::uint8_t>& token);

}  // namespace device_helper
