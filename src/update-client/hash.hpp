#pragma once
// Content hashes: BLAKE3 (unkeyed, 32-byte output) and their 64-hex text form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

namespace update_client {

using Hash = std::array<std::uint8_t, 32>;

// BLAKE3 of the whole byte string.
Hash hash_bytes(std::span<const std::uint8_t> bytes);
Hash hash_bytes(std::string_view bytes);
// 64 lowercase hex characters, two per byte in byte order.
std::string hash_to_hex(const Hash& hash);
// Exactly 64 characters, each 0-9, a-f or A-F; anything else gives nothing.
std::optional<Hash> parse_hash_hex(std::string_view text);

// An incremental hasher for content that arrives in pieces.
class Hasher {
 public:
  Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Hash finalize() const;

 private:
  blake3_hasher state_;
};

// Hashes a file's content, read in pieces. Nothing when the file cannot be opened or read,
// or is not a regular file (a FIFO is never waited on).
std::optional<Hash> hash_file(const std::filesystem::path& path);

}  // namespace update_client
