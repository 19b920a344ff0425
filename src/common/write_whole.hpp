#pragma once
// Writing a whole buffer to a file descriptor: a short write or a signal continues it.

#include <cstddef>
#include <string_view>

namespace common {

// 0, or the errno value of the write that failed (EIO for a write that took nothing).
int write_whole(int fd, const void* data, std::size_t size);
inline int write_whole(int fd, std::string_view text) { return write_whole(fd, text.data(), text.size()); }

}  // namespace common
