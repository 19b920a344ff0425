#pragma once
// For reads that must never wait on a FIFO put where a file belongs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

namespace update_test {

// Runs `read` on its own thread; when it is still waiting after 10 s (an open of the FIFO
// that waits for a writer), opens the FIFO's write end so the read can end, and fails.
template <class Read>
auto without_waiting(const std::filesystem::path& fifo, Read read) {
  auto reading = std::async(std::launch::async, read);
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waits for a writer of " << fifo;
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  return reading.get();
}

}  // namespace update_test
