// A device helper or an emulator endpoint that stops answering: every exchange with the helper
// fails within its bound, which outlasts the helper's own slowest request, and another thread
// (a window that closes) ends an exchange blocked on either at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "common/log.hpp"
#include "fake-endpoint/fake_endpoint.hpp"
#include "fake-helper-peer/fake_helper_peer.hpp"
#include "handheld-model/handheld_model.hpp"
#include "libpocklet/internal.h"
#include "pocklet-device/handheld_door.hpp"
#include "scratch/scratch.hpp"

namespace pocklet_device {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pocklet_test::read_text;

// How long `exchange` took on a thread of its own; nullopt when it still blocked after
// `limit`. A blocked exchange is let go by whatever `release` drops (the fakes), so a test
// of an exchange that never ends fails instead of hanging.
std::optional<Clock::duration> time_exchange(std::function<void()> exchange, Clock::duration limit,
                                             const std::function<void()>& release = [] {}) {
  const auto start = Clock::now();
  auto done = std::async(std::launch::async, std::move(exchange));
  if (done.wait_for(limit) == std::future_status::ready) return Clock::now() - start;
  release();
  done.wait();
  return std::nullopt;
}

class UnansweredExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_.set(common::log::kFilterVariable, std::nullopt);
    ASSERT_TRUE(common::log::install({"warn", log_file(), "test"}));
  }
  void TearDown() override { common::log::testing::reset(); }
  std::filesystem::path log_file() const { return scratch_.path() / "client.log"; }

  pocklet_test::ScopedEnv saved_;
  pocklet_test::ScratchDir scratch_{"unanswered"};
};

// The helper answers the greeting and then nothing: Open, a page read, a page write and the
// end of a write series each fail when the bound (shortened to one second) has passed, the
// log says so, and the connection is closed, so the door starts a fresh helper next time.
TEST_F(UnansweredExchange, AHelperThatStopsAnsweringFailsEachExchangeWithinTheBound) {
  struct Case {
    const char* what;
    std::function<bool(HelperConnection)> exchange;  // true when it failed and closed the connection
  };
  const Page data{};
  const std::vector<Case> cases{
      {"Open",
       [](HelperConnection c) {
         auto opened = open_through_helper(std::move(c));
         return !opened && opened.error().error == DeviceError::io(-1) && !opened.error().connection;
       }},
      {"ReadPage",
       [](HelperConnection c) {
         DeviceBackend backend(std::move(c));
         const bool failed = backend.read_page(511).error() == PageAccessError::device(-1);
         return failed && !backend.take_helper_connection()->open();
       }},
      {"WritePage",
       [&data](HelperConnection c) {
         DeviceBackend backend(std::move(c));
         const bool failed = backend.write_page(7, data).error() == PageAccessError::device(-1);
         return failed && !backend.take_helper_connection()->open();
       }},
      {"Flush",
       [](HelperConnection c) {
         DeviceBackend backend(std::move(c));
         const bool failed = backend.finish_checked().error() == PageAccessError::device(-1);
         return failed && !backend.take_helper_connection()->open();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<pocklet_test::FakeHelperPeer> peer(std::in_place, pocklet_test::FlashImage{});
    peer->stop_answering();
    auto connection = peer->connect();
    connection.set_reply_timeout(1s);
    bool failed_and_closed = false;
    const auto took = time_exchange(
        [&] { failed_and_closed = c.exchange(std::move(connection)); }, 15s, [&] { peer.reset(); });
    ASSERT_TRUE(took) << "no end 15 s after a request the helper never answers";
    EXPECT_TRUE(failed_and_closed);
    EXPECT_GE(*took, 1s);
    EXPECT_LT(*took, 5s);
  }
  const std::string log = read_text(log_file());
  for (const char* request : {"Open", "ReadPage", "WritePage", "Flush"}) {
    EXPECT_NE(log.find(std::string("the device helper did not answer ") + request + " within 1 s; it is ended"),
              std::string::npos)
        << log;
  }
}

// A page write on a handheld that keeps timing out is the helper's slowest request: the bound
// must outlast it, or a helper still at work would be taken for a stuck one and ended inside
// the write. The waits are libpocklet's own; clearing a halt is a control request the kernel
// gives 5 seconds.
TEST(HelperReplyBound, TheDefaultOutlastsTheHelpersSlowestRequest) {
  using std::chrono::milliseconds;
  const milliseconds transfer{POCKLET_USB_TIMEOUT_MS};
  const milliseconds clear_halt = 5s;
  const milliseconds recovery = 2 * milliseconds(POCKLET_USB_RECOVERY_PAUSE_MS) + transfer + 2 * clear_halt;
  // Every pass of CBW, data and status waits out its time-outs; recoveries between passes.
  const milliseconds command = (POCKLET_USB_MAX_RECOVERIES + 1) * 3 * transfer + POCKLET_USB_MAX_RECOVERIES * recovery;
  const milliseconds written_command = command + milliseconds(pocklet_write_pause_ms);
  const milliseconds retry_pause{POCKLET_PAGE_RETRY_PAUSE_MS};
  // A page read attempt writes the begin, command and end blocks and reads the page.
  const milliseconds page_read = POCKLET_PAGE_ATTEMPTS * (3 * written_command + command) +
                                 (POCKLET_PAGE_ATTEMPTS - 1) * retry_pause;
  // A page write attempt writes four blocks; every retried attempt is read back.
  const milliseconds page_write =
      POCKLET_PAGE_ATTEMPTS * 4 * written_command + (POCKLET_PAGE_ATTEMPTS - 1) * (retry_pause + page_read);
  EXPECT_GT(kHelperReplyTimeout, page_write);
  // Open reads sector 0 of each handheld found, one command each.
  EXPECT_GT(kHelperReplyTimeout, 30 * command);
}

// An exchange blocked on a helper that was stopped, or on an emulator endpoint that went silent
// (in-process, whose own time-out is 5 s), returns at once when another thread interrupts
// the door that opened the handheld.
TEST_F(UnansweredExchange, AnInterruptEndsAnExchangeBlockedOnAStoppedHelperOrASilentEndpointAtOnce) {
  pocklet_test::ScratchDir endpoints("endpoints");
  saved_.set("VREL2_USB_DIR", endpoints.path().string());
  pocklet_test::HandheldModel model;
  std::optional<pocklet_test::FakeEndpoint> endpoint(std::in_place, endpoints.path(), model);
  std::optional<pocklet_test::FakeHelperPeer> peer(std::in_place, pocklet_test::FlashImage{});
  struct Case {
    const char* what;
    Route route;
    std::function<void()> go_silent;
    std::function<bool()> blocked;  // the page read waits for its answer
  };
  const std::vector<Case> cases{
      {"stopped helper", Route::DeviceHelper, [&] { peer->stop_answering(); },
       [&] { return peer->unanswered() > 0; }},
      {"silent endpoint", Route::InProcess,
       [&] {
         endpoint->clear_requests();
         endpoint->script(pocklet_test::ScriptedReply::device(), 30);
         endpoint->script(pocklet_test::ScriptedReply::silence());
       },
       [&] { return endpoint->requests().size() > 30; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SocketInterrupt interrupt;
    HandheldDoor door("test", {[] { return DeviceBackend::open_in_process(); },
                               [&] { return std::expected<HelperConnection, DeviceError>(peer->connect()); }},
                      interrupt);
    auto backend = door.open(c.route);
    ASSERT_TRUE(backend) << device_error_message(backend.error());
    c.go_silent();
    bool read_failed = false;
    auto read = std::async(std::launch::async, [&] { read_failed = !backend->read_page(7); });
    const auto blocked_by = Clock::now() + 10s;
    while (!c.blocked() && Clock::now() < blocked_by) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(c.blocked());
    const auto fired = Clock::now();
    interrupt.interrupt();
    const bool ended = read.wait_for(15s) == std::future_status::ready;
    const auto took = Clock::now() - fired;
    if (!ended) {  // the fakes let it go as they are dropped
      peer.reset();
      endpoint.reset();
      read.wait();
    }
    ASSERT_TRUE(ended) << "the interrupted page read still blocked after 15 s";
    EXPECT_TRUE(read_failed);
    EXPECT_LT(took, 3s) << "the interrupt did not end the read; a time-out did";
  }
}

}  // namespace
}  // namespace pocklet_device
