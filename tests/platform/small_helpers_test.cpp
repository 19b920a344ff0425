// The small helpers every library shares: whole reads, private folders, errno texts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/os_error.hpp"
#include "platform/private_folder.hpp"
#include "platform/read_exact.hpp"
#include "platform/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;

struct SocketPair {
  platform::UniqueFd reader, writer;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    reader.reset(fds[0]);
    writer.reset(fds[1]);
  }
};

TEST(ReadExact, GathersSplitWritesAndTellsEndFromFailure) {
  {
    SocketPair pair;
    std::thread writer([&] {
      for (const char* piece : {"ab", "c", "defg"}) {
        ASSERT_GT(::send(pair.writer.get(), piece, std::strlen(piece), MSG_NOSIGNAL), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    char buffer[7];
    EXPECT_TRUE(platform::read_exact(pair.reader.get(), buffer, sizeof buffer));
    writer.join();
    EXPECT_EQ(std::string(buffer, sizeof buffer), "abcdefg");
  }
  {
    SocketPair pair;  // the stream ends inside the read
    ASSERT_EQ(::send(pair.writer.get(), "ab", 2, MSG_NOSIGNAL), 2);
    pair.writer.reset();
    char buffer[4];
    const auto read = platform::read_exact(pair.reader.get(), buffer, sizeof buffer);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().ended());
  }
  {
    SocketPair pair;  // a receive time-out passes
    const timeval timeout{0, 20'000};
    ASSERT_EQ(::setsockopt(pair.reader.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
    char buffer[1];
    const auto read = platform::read_exact(pair.reader.get(), buffer, sizeof buffer);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().os_error, EAGAIN);
  }
  char buffer[1];
  EXPECT_EQ(platform::read_exact(-1, buffer, 1).error().os_error, EBADF);
}

TEST(PrivateFolders, MadeWithTheirParentsOrRefusedWithThePartThatFailed) {
  char pattern[] = "/tmp/private-folder-test-XXXXXX";
  const fs::path base = ::mkdtemp(pattern);
  const fs::path nested = base / "a" / "b";
  ASSERT_TRUE(platform::make_private_folders(nested));
  ASSERT_TRUE(platform::make_private_folders(nested));  // existing is fine
  for (const auto& folder : {base / "a", nested}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  std::ofstream(base / "file") << "x";
  const auto not_a_folder = platform::make_private_folders(base / "file");
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error().path, base / "file");
  EXPECT_EQ(not_a_folder.error().os_error, 0);
  const auto under_a_file = platform::make_private_folders(base / "file" / "c");
  ASSERT_FALSE(under_a_file);
  EXPECT_EQ(under_a_file.error().path, base / "file" / "c");
  EXPECT_EQ(under_a_file.error().os_error, ENOTDIR);
  fs::remove_all(base);
}

TEST(OsErrorText, PlainAndNumberedForms) {
  EXPECT_EQ(common::os_error_message(ENOENT), "No such file or directory");
  EXPECT_EQ(common::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(common::os_error_message(ECONNREFUSED), "Connection refused");
}

}  // namespace
