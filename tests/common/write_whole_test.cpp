#include "common/write_whole.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

namespace {

struct Pipe {
  int ends[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : ends)
      if (fd >= 0) ::close(fd);
  }
  void close_end(int i) {
    ::close(ends[i]);
    ends[i] = -1;
  }
};

// A pipe holds far less than this, so the writer sees short writes and waits for the reader.
TEST(WriteWhole, ABufferLargerThanThePipeArrivesWholeAndInOrder) {
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  Pipe pipe;
  std::string received;
  std::thread reader([&] {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(pipe.ends[0], chunk, sizeof chunk);
      if (n <= 0) return;
      received.append(chunk, static_cast<std::size_t>(n));
    }
  });
  const int error = common::write_whole(pipe.ends[1], sent);
  pipe.close_end(1);
  reader.join();
  EXPECT_EQ(error, 0);
  EXPECT_EQ(received, sent);
}

TEST(WriteWhole, AFailedWriteGivesItsErrno) {
  Pipe pipe;
  pipe.close_end(0);
  const auto old = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(common::write_whole(pipe.ends[1], "no reader"), EPIPE);
  std::signal(SIGPIPE, old);
  EXPECT_EQ(common::write_whole(pipe.ends[0] /* closed: -1 */, "x"), EBADF);
  EXPECT_EQ(common::write_whole(pipe.ends[1], ""), 0);
}

}  // namespace
