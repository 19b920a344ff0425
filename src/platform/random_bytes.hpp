#pragma once
// Bytes from the kernel's random source (getrandom), for tokens and unguessable names.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

namespace platform {

// `count` random bytes, or the errno of the failure. Blocks only until the kernel's pool
// is first initialised at boot; a short read is retried, never returned.
std::expected<std::vector<std::uint8_t>, int> random_bytes(std::size_t count);

}  // namespace platform
