// The program pocklet-tessarine ending without a display: the window cannot open, so it ends
// with status 1 while its update check is still on the way. Every such end is the same clean
// status 1 (the check's thread is joined before the program's statics go), and the end is
// prompt even while the update service holds the check waiting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/child_guard.hpp"
#include "platform/unique_fd.hpp"
#include "scratch/scratch.hpp"
#include "test-paths/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class LauncherExit : public ::testing::Test {
 protected:
  // Starts the launcher on an install root of its own (launchers on one root would turn each
  // other away), its output discarded.
  platform::ChildGuard start(int slot, const std::string& update_url) {
    const fs::path root = scratch_ / ("root" + std::to_string(slot));
    fs::create_directories(root);
    platform::SpawnOptions options;
    options.extra_env = {"POCKLET_TESSARINE_HOME=" + (scratch_ / "home").string(),
                         "POCKLET_INSTALL_ROOT=" + root.string(), "POCKLET_UPDATE_URL=" + update_url};
    options.stdout_fd = options.stderr_fd = null_.get();
    auto child = platform::spawn({test_paths::value("LAUNCHER_PATH")}, options);
    EXPECT_TRUE(child) << "cannot start the launcher";
    return child ? std::move(*child) : platform::ChildGuard{};
  }

  pocklet_test::ScratchDir scratch_{"launcher-exit"};
  pocklet_test::ScopedEnv no_display_{"DISPLAY", std::nullopt};
  pocklet_test::ScopedEnv no_wayland_{"WAYLAND_DISPLAY", std::nullopt};
  platform::UniqueFd null_{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
};

std::string describe(int status) {
  if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

TEST_F(LauncherExit, EveryStartWithoutADisplayEndsWithStatusOne) {
  // Nothing listens on the discard port: the check fails at once, racing the program's end.
  constexpr int kStarts = 200;
  constexpr int kAtOnce = 4;
  std::map<std::string, int> ends;
  for (int started = 0; started < kStarts; started += kAtOnce) {
    std::vector<platform::ChildGuard> running;
    for (int slot = 0; slot < kAtOnce; ++slot) running.push_back(start(slot, "http://127.0.0.1:9/"));
    for (auto& child : running) ++ends[describe(child.wait().value_or(-1))];
  }
  EXPECT_EQ(ends, (std::map<std::string, int>{{"status 1", kStarts}}));
}

TEST_F(LauncherExit, AnUpdateServiceThatNeverAnswersDoesNotHoldTheEnd) {
  // A listener that takes connections and never answers: the check waits for its reply.
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 16), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  const auto started = Clock::now();
  platform::ChildGuard launcher = start(0, url);
  const int status = launcher.wait().value_or(-1);
  const auto took = Clock::now() - started;
  EXPECT_EQ(describe(status), "status 1");
  // The check itself would wait a minute for the first byte; ending takes a moment.
  EXPECT_LT(took, 30s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
