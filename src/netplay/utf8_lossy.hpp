#pragma once
// UTF-8 decoding that replaces every invalid sequence with U+FFFD, as text from a peer
// must be shown whatever bytes it holds.

#include <cstddef>
#include <cstdint>
#include <string>

namespace netplay {

std::string utf8_lossy(const std::uint8_t* data, std::size_t size);

}  // namespace netplay
