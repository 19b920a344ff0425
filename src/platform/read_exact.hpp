#pragma once
// Whole reads from a stream socket or pipe.

#include <cstddef>
#include <expected>

namespace platform {

// Why a whole read stopped short: the stream ended first (os_error 0), or a read failed with
// errno os_error (EAGAIN when a receive time-out passed).
struct ReadError {
  int os_error = 0;
  bool ended() const { return os_error == 0; }
};

// Reads exactly `length` bytes into `data`, resuming interrupted reads.
std::expected<void, ReadError> read_exact(int fd, void* data, std::size_t length);

}  // namespace platform
