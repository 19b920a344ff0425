// The watch thread: the helper ends when the client process is gone, but never in the middle
// of a page transfer to the device, and not only after a whole series of them either.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "fake-endpoint/fake_endpoint.hpp"
#include "handheld-model/handheld_model.hpp"
#include "helper_process.hpp"
#include "pocklet-device/helper_protocol.hpp"

namespace helper_test {
namespace {

namespace pd = pocklet_device;
namespace req = pocklet_device::request;
namespace resp = pocklet_device::response;
using Clock = std::chrono::steady_clock;

platform::ChildGuard start_sleeper() { return platform::spawn({"sleep", "60"}).value(); }

TEST(HelperWatchTest, HelperEndsSoonAfterTheWatchedProcessIsGone) {
  TempFolder folder;
  const auto sock = folder.path() / "sock";
  auto sleeper = start_sleeper();
  auto run = start_helper(folder.path(), {"--serve", sock.string(), "--mock", "--watch-pid", std::to_string(sleeper.pid())});
  auto fd = connect_to(sock);  // the helper waits in its session for a Hello that never comes
  ASSERT_TRUE(fd);
  EXPECT_FALSE(run.wait_for_exit(std::chrono::milliseconds(300)));
  const auto gone_at = Clock::now();
  sleeper.kill_and_reap();
  auto status = run.wait_for_exit(std::chrono::seconds(15));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The watch interval is 2 seconds; the bound leaves room for a loaded machine.
  EXPECT_LT(Clock::now() - gone_at, std::chrono::seconds(6));
  EXPECT_TRUE(fs::exists(sock));  // left where it is
  EXPECT_EQ(run.stderr_text(), "");
}

TEST(HelperWatchTest, AProcessGoneBeforeTheStartEndsTheHelperAtOnce) {
  TempFolder folder;
  auto gone = platform::spawn({"true"}).value();
  const pid_t pid = gone.pid();
  (void)gone.wait();
  auto run = start_helper(folder.path(), {"--serve", (folder.path() / "sock").string(), "--mock", "--watch-pid",
                                          std::to_string(pid)});
  auto status = run.wait_for_exit(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// Puts every thread of the helper on one processor and makes its main thread real-time there:
// the watch then runs only while the main thread waits, which it does inside a page transfer
// (holding the transfer lock) and, once the series is over, for the next request. A watch that
// must win the lock in the moment between two transfers never does, so a helper that leaves
// ending to the watch writes the whole series; one whose main thread ends the process at its
// next call stops after the page under way. Real-time scheduling needs CAP_SYS_NICE, which
// root has (CI runs as root).
std::string crowd_the_watch(pid_t helper) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(helper) + "/task")) {
    const pid_t thread = std::stoi(task.path().filename().string());
    if (::sched_setaffinity(thread, sizeof one, &one) != 0) return "affinity: " + std::string(std::strerror(errno));
    if (thread != helper && ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), 19) != 0) {
      return "priority: " + std::string(std::strerror(errno));
    }
  }
  const sched_param realtime{.sched_priority = 1};
  if (::sched_setscheduler(helper, SCHED_FIFO, &realtime) != 0) {
    return "real-time main thread: " + std::string(std::strerror(errno));
  }
  return "";
}

// A long series of page writes through the helper; the watched process vanishes after the
// first answer, and the handheld is checked once the helper has ended: it ended between two
// page writes, neither inside one nor only after the whole series.
TEST(HelperWatchTest, TheHelperNeverEndsInsideAPageWrite) {
  TempFolder folder;
  pocklet_test::HandheldModel model;
  pocklet_test::FakeEndpoint endpoint(folder.path(), model);
  const auto sock = folder.path() / "sock";
  const Bytes token = token_of(32);
  write_file(folder.path() / "token", token);
  auto sleeper = start_sleeper();
  auto run = start_helper(folder.path(),
                          {"--serve", sock.string(), "--token-file", (folder.path() / "token").string(), "--watch-pid",
                           std::to_string(sleeper.pid())},
                          {"VREL2_USB_DIR=" + folder.path().string()});
  auto fd = connect_to(sock);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(pd::write_frame(fd.get(), pd::helper_encode_request(req::Hello{token})));
  ASSERT_TRUE(pd::read_frame(fd.get()));
  ASSERT_TRUE(pd::write_frame(fd.get(), pd::helper_encode_request(req::Open{})));
  auto open = pd::helper_decode_response(pd::read_frame(fd.get()).value());
  ASSERT_EQ(std::get<resp::OpenResult>(open.value()).status, pd::OpenStatus::Ok) << run.stderr_text();
  ASSERT_EQ(crowd_the_watch(run.child.pid()), "");

  // Each page write pauses at least 400 ms, so the series outlasts the watch interval.
  constexpr int kPages = 12;
  pd::Page data;
  data.fill(0x5C);
  for (int i = 0; i < kPages; ++i) {
    ASSERT_TRUE(
        pd::write_frame(fd.get(), pd::helper_encode_request(req::WritePage{static_cast<std::uint16_t>(i), data})));
  }
  ASSERT_TRUE(pd::read_frame(fd.get()));
  sleeper.kill_and_reap();
  int answered = 1;
  while (pd::read_frame(fd.get())) ++answered;
  auto status = run.wait_for_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // Lets the endpoint finish with the last bytes the helper sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const auto stats = model.stats();
  const auto written = model.pages_written();
  EXPECT_LT(static_cast<int>(written.size()), kPages) << "the helper ended only after the whole series";
  EXPECT_GE(static_cast<int>(written.size()), answered);
  // Every transfer that began also ended: the process never went away inside one.
  EXPECT_EQ(stats.begins, stats.ends);
  for (const auto page : written) EXPECT_EQ(model.page(page), data) << page;
}

}  // namespace
}  // namespace helper_test
