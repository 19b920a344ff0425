// The owner of the launcher's background threads: dropping it ends the update check, an
// account request and the link opener while each waits on a peer that never answers (real
// servers on loopback, a stand-in opener on the search path), joins them all, and still waits
// for work that must not be cut short; a closing program's stop leaves a task that no stop
// reaches.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "game-launcher/account_client.hpp"
#include "game-launcher/background_work.hpp"
#include "game-launcher/community_link.hpp"
#include "game-launcher/update_driver.hpp"
#include "scratch/scratch.hpp"
#include "servers/account_server.hpp"
#include "support/fault_server.hpp"
#include "support/test_pki.hpp"

namespace {

namespace fs = std::filesystem;
using namespace game_launcher;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
  const auto give_up = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(BackgroundWork, DroppingTheOwnerEndsEveryWaitAndJoinsTheThreads) {
  pocklet_test::ScratchDir dir{"background"};
  pocklet_test::ScopedEnv root_env{"POCKLET_INSTALL_ROOT", (dir / "root").string()};
  // The opener stays until it is killed, as one that shows the page in a browser may.
  fs::create_directories(dir / "bin");
  const fs::path opener_pid = dir / "opener.pid";
  std::ofstream(dir / "bin/xdg-open") << "#!/bin/sh\necho $$ > '" << opener_pid.string() << ".tmp'\nmv '"
                                      << opener_pid.string() << ".tmp' '" << opener_pid.string()
                                      << "'\nexec sleep 300\n";
  fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
  pocklet_test::ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};

  update_test::FaultServer updates([](const std::string&, update_test::FaultServer::Reply& reply) { reply.stall(); });
  launcher_test::AccountServer accounts([](launcher_test::AccountServer::Session& session) {
    if (session.read_frame()) session.stall();
  });
  AccountEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = static_cast<std::uint16_t>(accounts.port());
  endpoint.trust_anchor = launcher_test::account_pki().ca_der;

  std::optional<UpdateReceiver> update_rx;
  std::optional<AccountReceiver> account_rx;
  std::optional<common::Receiver<LinkResult>> link_rx;
  Clock::time_point dropped;
  {
    BackgroundWork work;
    update_rx = start_update_check(work, dir / "root", {updates.base_url(), update_test::test_pki().ca_cert});
    account_rx = start_create_account(work, endpoint, "user", "secret");
    link_rx = start_open_community_link(work, "https://hearthline.example/invite");
    ASSERT_TRUE(wait_until([&] { return updates.requests() == 1 && accounts.frames().size() == 1 &&
                                        fs::exists(opener_pid); }))
        << "every task waits on its peer";
    EXPECT_EQ(work.running(), 3u);
    dropped = Clock::now();
  }
  const auto took = Clock::now() - dropped;
  // Left alone they would wait a minute (the update's low-speed window), 15 s (the account
  // read) and for as long as the opener runs.
  EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // Every thread has ended: each sender is gone with its thread.
  auto update_end = update_rx->try_recv();
  while (update_end) update_end = update_rx->try_recv();
  EXPECT_EQ(update_end.error(), common::RecvError::Disconnected);
  EXPECT_FALSE(link_rx->try_recv().has_value()) << "a stopped opener's result is not wanted";
  // The opener itself runs on: it may be showing the page.
  pid_t opener = 0;
  std::ifstream(opener_pid) >> opener;
  ASSERT_GT(opener, 0);
  EXPECT_EQ(::kill(opener, 0), 0);
  ::kill(opener, SIGKILL);
}

TEST(BackgroundWork, WorkThatDoesNotWatchTheStopIsWaitedFor) {
  pocklet_test::ScratchDir dir{"background"};
  const fs::path file = dir / "written";
  {
    BackgroundWork work;
    ASSERT_TRUE(work.start([&](std::stop_token) {
      // Stands for the update run changing the tree: it goes on to its end whatever the owner does.
      std::this_thread::sleep_for(300ms);
      std::ofstream(file) << "complete";
    }));
  }
  std::ifstream in(file);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "complete");
}

// Closing without waiting on what no stop reaches: a task blocked opening a FIFO that nobody
// writes is left after the grace, a task that watches the stop is joined, and one that must
// finish is waited for well past the grace.
TEST(BackgroundWork, StopAndJoinLeavesABlockedTaskButWaitsForOneThatMustFinish) {
  pocklet_test::ScratchDir dir{"background"};
  const fs::path fifo = dir / "never-written";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path file = dir / "written";
  BackgroundWork work;
  std::atomic<bool> opening{false};
  ASSERT_TRUE(work.start([&](std::stop_token) {
    opening = true;
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // waits for a writer
    if (fd >= 0) ::close(fd);
  }));
  ASSERT_TRUE(work.start([](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait(lock, stop, [] { return false; });
  }));
  std::atomic<bool> marked{false};
  ASSERT_TRUE(work.start([&](std::stop_token) {
    BackgroundWork::must_finish();
    marked = true;
    std::this_thread::sleep_for(1s);
    std::ofstream(file) << "complete";
  }));
  ASSERT_TRUE(wait_until([&] { return opening && marked && work.running() == 3; }));

  EXPECT_FALSE(work.stop_and_join(100ms)) << "the blocked task was joined";
  std::ifstream in(file);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "complete") << "the task that must finish was cut short";
  EXPECT_EQ(work.running(), 1u);

  // Its writer lets the blocked task end; the owner then joins it.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ::close(writer);
  EXPECT_TRUE(work.stop_and_join(60s));
  EXPECT_EQ(work.running(), 0u);
}

}  // namespace
