// The helper program's command line, start-up failures, exit statuses and messages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper_process.hpp"
#include "pocklet-device/helper_connection.hpp"

namespace helper_test {
namespace {

TEST(HelperCommandLineTest, UsageErrorsPrintTheirLineAndExitTwo) {
  TempFolder folder;
  const std::string sock = (folder.path() / "sock").string();
  const std::string me = std::to_string(::getuid());
  const std::string other = std::to_string(::getuid() + 1);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{}, "--serve <socket> is required"},
      {{"--serve", sock, "--serve"}, "--serve <socket> is required"},
      {{"--mock", "--token-file", "x"}, "--serve <socket> is required"},
      {{"--serve", sock, "-h"}, "unknown argument \"-h\""},
      {{"--serve=" + sock}, "unknown argument \"--serve=" + sock + "\""},
      {{"a\tb\"c\\"}, "unknown argument \"a\\tb\\\"c\\\\\""},
      {{"\x01\xFF"}, "unknown argument \"\\u{1}\\xFF\""},
      {{"--serve", sock, "--peer-uid", "-1"}, "--peer-uid <uid>"},
      {{"--serve", sock, "--peer-uid", "4294967296"}, "--peer-uid <uid>"},
      {{"--serve", sock, "--peer-uid", ""}, "--peer-uid <uid>"},
      {{"--serve", sock, "--peer-uid", "+"}, "--peer-uid <uid>"},
      {{"--serve", sock, "--peer-uid", me + "x"}, "--peer-uid <uid>"},
      {{"--serve", sock, "--peer-uid", other}, "--peer-uid <uid>"},
      {{"--serve", sock, "--peer-uid"}, "--peer-uid <uid>"},
      {{"--serve", sock, "--watch-pid", "2147483648"}, "--watch-pid <pid>"},
      {{"--serve", sock, "--watch-pid", "-2147483649"}, "--watch-pid <pid>"},
      {{"--serve", sock, "--watch-pid", "+"}, "--watch-pid <pid>"},
      {{"--serve", sock, "--watch-pid"}, "--watch-pid <pid>"},
      // Parsing stops at the first error.
      {{"--bogus", "--peer-uid", "x"}, "unknown argument \"--bogus\""},
  };
  for (const auto& c : cases) {
    auto run = start_helper(folder.path(), c.args);
    EXPECT_EQ(run.exit_code(), 2) << c.message;
    EXPECT_EQ(run.stderr_text(), "pocklet-device-helper: " + c.message + "\n");
    EXPECT_FALSE(fs::exists(sock)) << c.message;
  }
}

TEST(HelperCommandLineTest, AcceptedNumberFormsStartTheHelper) {
  TempFolder folder;
  const auto sock = folder.path() / "sock";
  // "+uid" is the invoking user; a negative watch id is a process group that exists.
  auto run = start_helper(folder.path(), {"--serve", sock.string(), "--mock", "--peer-uid",
                                          "+" + std::to_string(::getuid()), "--watch-pid", "-" + std::to_string(::getpgrp())});
  auto fd = connect_to(sock);
  ASSERT_TRUE(fd);
  fd.reset();  // closing without a request is a normal end
  EXPECT_EQ(run.exit_code(), 0) << run.stderr_text();
  EXPECT_EQ(run.stderr_text(), "");
  EXPECT_FALSE(fs::exists(sock));
}

TEST(HelperStartTest, UnreadableTokenFileFailsAndRemovesTheSocketPath) {
  TempFolder folder;
  const auto sock = folder.path() / "sock";
  write_file(sock, {1});  // whatever lies there is removed on the way out
  const auto token = folder.path() / "missing token";
  auto run = start_helper(folder.path(), {"--serve", sock.string(), "--token-file", token.string()});
  EXPECT_EQ(run.exit_code(), 1);
  EXPECT_EQ(run.stderr_text(), "pocklet-device-helper: cannot read token file \"" + token.string() +
                                   "\": No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(sock));
}

TEST(HelperStartTest, OversizedTokenFileIsRefusedUnread) {
  TempFolder folder;
  const auto sock = folder.path() / "sock";
  const auto token = folder.path() / "token";
  write_file(token, Bytes(1 << 20, 0x41));
  auto run = start_helper(folder.path(), {"--serve", sock.string(), "--token-file", token.string()});
  EXPECT_EQ(run.exit_code(), 1);
  EXPECT_EQ(run.stderr_text(), "pocklet-device-helper: cannot read token file \"" + token.string() +
                                   "\": File too large (os error 27)\n");
}

// A FIFO would block a plain open until a writer came, before the socket exists; a link may
// point anywhere. Both are refused at once.
TEST(HelperStartTest, TokenFileThatIsNotARegularFileIsRefusedPromptly) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& token, const fs::path& folder);
  };
  const Case cases[] = {
      {"FIFO", [](const fs::path& token, const fs::path&) { ASSERT_EQ(::mkfifo(token.c_str(), 0600), 0); }},
      {"link to a token",
       [](const fs::path& token, const fs::path& folder) {
         write_file(folder / "real token", token_of(32));
         fs::create_symlink(folder / "real token", token);
       }},
      {"folder", [](const fs::path& token, const fs::path&) { fs::create_directory(token); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    const auto sock = folder.path() / "sock";
    const auto token = folder.path() / "token";
    c.make(token, folder.path());
    auto run = start_helper(folder.path(), {"--serve", sock.string(), "--token-file", token.string(), "--mock"});
    const auto status = run.wait_for_exit(std::chrono::seconds(10));
    ASSERT_TRUE(status) << "the helper still waits on its token file";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_EQ(run.stderr_text(),
              "pocklet-device-helper: cannot read token file \"" + token.string() + "\": not a regular file\n");
    EXPECT_FALSE(fs::exists(sock));
  }
}

TEST(HelperStartTest, SocketPathOfMoreThan103BytesCannotBeBound) {
  TempFolder folder;
  std::string sock = folder.path().string() + "/";
  sock += std::string(104 - sock.size(), 's');
  ASSERT_EQ(sock.size(), 104u);
  auto run = start_helper(folder.path(), {"--serve", sock, "--mock"});
  EXPECT_EQ(run.exit_code(), 1);
  EXPECT_EQ(run.stderr_text(),
            "pocklet-device-helper: bind \"" + sock + "\" failed: path must be shorter than SUN_LEN\n");
}

TEST(HelperStartTest, SocketInAMissingFolderIsABindFailure) {
  TempFolder folder;
  const auto sock = folder.path() / "no" / "sock";
  auto run = start_helper(folder.path(), {"--serve", sock.string(), "--mock"});
  EXPECT_EQ(run.exit_code(), 1);
  EXPECT_EQ(run.stderr_text(), "pocklet-device-helper: bind \"" + sock.string() +
                                   "\" failed: No such file or directory (os error 2)\n");
}

TEST(HelperStartTest, StaleSocketFileIsReplacedAndRestricted) {
  TempFolder folder;
  const auto sock = folder.path() / "sock";
  write_file(sock, {1, 2, 3});
  auto run = start_helper(folder.path(), {"--serve", sock.string(), "--mock", "--peer-uid", std::to_string(::getuid())});
  auto fd = connect_to(sock);
  ASSERT_TRUE(fd) << run.stderr_text();
  const auto st = socket_file_once_narrowed(sock, 0600);
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISSOCK(st->st_mode));
  EXPECT_EQ(st->st_mode & 07777, 0600u);
  fd.reset();
  EXPECT_EQ(run.exit_code(), 0);
}

TEST(HelperStartTest, DaemonizeStartsADetachedCopyWithTheSameOptions) {
  TempFolder folder;
  const auto sock = folder.path() / "sock";
  const auto token_path = folder.path() / "token";
  const Bytes token = token_of(32);
  write_file(token_path, token);
  auto run = start_helper(folder.path(), {"--daemonize", "--token-file", token_path.string(), "--mock", "--serve",
                                          sock.string(), "--peer-uid", std::to_string(::getuid())});
  EXPECT_EQ(run.exit_code(), 0);
  // The detached copy serves the session: the token it checks is the file's.
  auto fd = connect_to(sock);
  ASSERT_TRUE(fd);
  auto connection = pocklet_device::helper_hello(std::move(fd), platform::ChildGuard(), token);
  ASSERT_TRUE(connection);
  auto open = connection->round_trip(pocklet_device::request::Open{});
  ASSERT_TRUE(open);
  EXPECT_EQ(std::get<pocklet_device::response::OpenResult>(*open).status, pocklet_device::OpenStatus::Ok);
  connection->close();
  // The copy removes its socket file when its session ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::exists(sock) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_EQ(run.stderr_text(), "");
}

}  // namespace
}  // namespace helper_test
