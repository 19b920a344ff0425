#pragma once
// Whole reads from a stream socket or pipe.

#include <chrono>
#include <cstddef>
#include <expected>

namespace platform {

// Why a whole read stopped short: the stream ended first (os_error 0), or a read failed with
// errno os_error (EAGAIN when a receive time-out passed, ETIMEDOUT when the deadline did).
struct ReadError {
  int os_error = 0;
  bool ended() const { return os_error == 0; }
};

// Reads exactly `length` bytes into `data`, resuming interrupted reads.
std::expected<void, ReadError> read_exact(int fd, void* data, std::size_t length);
// The same, giving up with ETIMEDOUT once `deadline` has passed with bytes still missing.
std::expected<void, ReadError> read_exact(int fd, void* data, std::size_t length,
                                          std::chrono::steady_clock::time_point deadline);

}  // namespace platform
