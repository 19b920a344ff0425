// The helper installed set-user-ID root and started by an unprivileged user: its socket
// belongs to that user, a root peer is refused, and that user is served with the real device
// session. Needs root to make the set-user-ID copy and a file system that honours the bit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "fake-endpoint/fake_endpoint.hpp"
#include "handheld-model/handheld_model.hpp"
#include "helper_process.hpp"
#include "pocklet-device/device_backend.hpp"
#include "pocklet-device/helper_connection.hpp"
#include "test-paths/test_paths.hpp"

namespace helper_test {
namespace {

namespace pd = pocklet_device;
constexpr uid_t kUser = 65534;
const std::string kUserText = std::to_string(kUser);

std::vector<std::string> as_user(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--reuid=" + kUserText, "--regid=" + kUserText, "--clear-groups"});
  return argv;
}

class SetuidHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to install a set-user-ID copy of the helper";
    struct statvfs fs_info {};
    if (::statvfs(folder_.path().c_str(), &fs_info) != 0 || (fs_info.f_flag & ST_NOSUID) != 0) {
      GTEST_SKIP() << folder_.path() << " is mounted nosuid: set-user-ID cannot work there";
    }
    ASSERT_EQ(::access("/usr/bin/setpriv", X_OK), 0) << "setpriv (util-linux) is not installed";
    // root-owned, readable by all: the copy and its folder; the user's own: the session folder.
    fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(folder_.path() / "bin");
    helper_ = folder_.path() / "bin" / "pocklet-device-helper";
    fs::copy_file(helper_path(), helper_);
    ASSERT_EQ(::chown(helper_.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(helper_.c_str(), 04755), 0);
    session_ = folder_.path() / "session";
    fs::create_directories(session_);
    ASSERT_EQ(::chown(session_.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(session_.c_str(), 0700), 0);
    write_file(session_ / "token", token_);
    ASSERT_EQ(::chown((session_ / "token").c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod((session_ / "token").c_str(), 0600), 0);
  }

  HelperRun start(std::vector<std::string> env = {}) {
    auto argv = as_user({helper_.string(), "--serve", sock().string(), "--token-file", (session_ / "token").string(),
                         "--peer-uid", kUserText});
    const std::string program = argv.front();
    argv.erase(argv.begin());
#if defined(__SANITIZE_ADDRESS__)
    // A set-user-ID process is not dumpable, so the leak checker cannot stop its threads
    // and would end it with an error of its own; address checks stay on.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
#endif
    return start_helper(folder_.path(), argv, std::move(env), program);
  }
  fs::path sock() const { return session_ / "sock"; }

  TempFolder folder_;
  fs::path helper_;
  fs::path session_;
  Bytes token_ = token_of(32, 0x21);
};

TEST_F(SetuidHelperTest, SocketBelongsToTheUserAndARootPeerIsRefused) {
  auto run = start({"VREL2_USB_DIR=" + session_.string()});
  // Looked at before connecting: the refused connection has the helper remove the socket.
  const auto st = socket_file_once_narrowed(sock(), 0600);
  ASSERT_TRUE(st) << run.stderr_text();
  EXPECT_EQ(st->st_uid, kUser);
  EXPECT_EQ(st->st_mode & 07777, 0600u);
  auto fd = connect_to(sock());  // as root
  ASSERT_TRUE(fd) << run.stderr_text();
  EXPECT_EQ(run.exit_code(), 1);
  EXPECT_EQ(run.stderr_text(), "pocklet-device-helper: peer uid 0 != expected " + kUserText + "; refusing\n");
  EXPECT_FALSE(fs::exists(sock()));
}

TEST_F(SetuidHelperTest, TheInvokingUserIsServedThroughTheDeviceSession) {
  pocklet_test::HandheldModel model;
  pocklet_test::FakeEndpoint endpoint(session_, model);
  // The endpoint is searched with the user's rights, so the user must be able to reach it.
  ASSERT_EQ(::chown(endpoint.file().c_str(), kUser, kUser), 0);
  auto run = start({"VREL2_USB_DIR=" + session_.string()});
  // The client runs as the user: hello, read the header page, write page 3 (setuid_client.cpp).
  const fs::path client_err = folder_.path() / "client.err";
  platform::UniqueFd err_fd(::open(client_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(err_fd);
  platform::SpawnOptions client_options;
  client_options.stderr_fd = err_fd.get();
  auto client = platform::spawn(
      as_user({test_paths::value("POCKLET_SETUID_CLIENT_PATH"), sock().string(), (session_ / "token").string(), kUserText}), client_options);
  ASSERT_TRUE(client);
  auto client_status = client->wait();
  ASSERT_TRUE(client_status);
  EXPECT_TRUE(WIFEXITED(*client_status) && WEXITSTATUS(*client_status) == 0) << read_text(client_err);
  EXPECT_EQ(run.exit_code(), 0) << run.stderr_text();
  EXPECT_EQ(run.stderr_text(), "");
  const auto page = model.page(3);
  EXPECT_TRUE(std::all_of(page.begin(), page.end(), [](auto b) { return b == 0x33; }));
}

}  // namespace
}  // namespace helper_test
