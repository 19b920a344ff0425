// The device backend in its three forms: in-process against a fake emulator endpoint, the
// helper form against a scripted helper peer on a real socket, and the mock handheld.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "fake-endpoint/fake_endpoint.hpp"
#include "handheld-model/handheld_model.hpp"
#include "platform/unique_fd.hpp"
#include "pocklet-device/device_backend.hpp"
#include "scratch/scratch.hpp"

namespace pocklet_device {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Kind = DeviceError::Kind;

// Every byte has the same value, so comparing whole pages with == notices a single byte lost or
// changed on the way.
Page filled(std::uint8_t value) {
  Page page;
  page.fill(value);
  return page;
}

TEST(DeviceErrorTest, EveryKindHasItsText) {
  // The two I/O errors carry different codes and must give the same text: the number stays in the
  // error and is not part of the message.
  const std::vector<std::pair<DeviceError, std::string_view>> cases{
      {{Kind::NotFound}, "no Pocklet handheld found"},
      {{Kind::Multiple}, "multiple Pocklet handhelds connected"},
      {{Kind::Blocked}, "the connected handheld could not be accessed"},
      {{Kind::NotAuthorized}, "device access was not authorized"},
      {{Kind::HelperFailedToStart}, "the device helper failed to start"},
      {{Kind::HelperPackagedIncorrectly}, "the device helper was packaged incorrectly"},
      {DeviceError::io(-1), "device I/O error"},
      {DeviceError::io(-12345), "device I/O error"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(device_error_message(error), text);
}

// The list is null throughout, so the answer has to come from the negative result alone. Of the
// codes tried, -4 becomes Blocked, while -7 and -1 keep their number in an I/O error.
TEST(SingleHandheldRuleTest, EnumerationResultsMapToDeviceErrors) {
  EXPECT_EQ(select_single_handheld(-4, nullptr).error(), DeviceError{Kind::Blocked});
  EXPECT_EQ(select_single_handheld(-7, nullptr).error(), DeviceError::io(-7));
  EXPECT_EQ(select_single_handheld(-1, nullptr).error(), DeviceError::io(-1));
}

TEST(SingleHandheldRuleTest, NamesAreTextWithInvalidBytesReplaced) {
  EXPECT_EQ(handle_name_text(nullptr), "<unknown>");
  EXPECT_EQ(handle_name_text("0A1F"), "0A1F");
  // 0xFF can't occur in UTF-8, so it is replaced by U+FFFD, which is the bytes EF BF BD; the text
  // on both sides stays.
  EXPECT_EQ(handle_name_text("emu:/t/\xFF.sock"), "emu:/t/\xEF\xBF\xBD.sock");
  EXPECT_EQ(handle_name_text("caf\xC3\xA9"), "caf\xC3\xA9");
  // E2 82 begins a three-byte character that 'z' cuts off. Each of the two stray bytes gets its
  // own U+FFFD, not one for the pair, and the 'z' is kept.
  EXPECT_EQ(handle_name_text("a\xE2\x82z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST(MockBackendTest, FreshMockHoldsTheHeaderPageAndKeepsWrites) {
  auto backend = DeviceBackend::mock();
  EXPECT_TRUE(backend.is_mock());
  EXPECT_EQ(backend.unit(), "mock");
  // A page that was not written yet reads as zeros and is not an error.
  EXPECT_EQ(*backend.read_page(7), Page{});
  Page header{};
  // Page 511 is the exception in a fresh mock: it is zero except for these two bytes.
  header[2468] = 0x09;
  header[2469] = 0x01;
  EXPECT_EQ(*backend.read_page(511), header);
  ASSERT_TRUE(backend.write_page(7, filled(0x77)));
  EXPECT_EQ(*backend.read_page(7), filled(0x77));
  ASSERT_TRUE(backend.write_page(7, filled(0x78)));
  EXPECT_EQ(*backend.read_page(7), filled(0x78));
  backend.finish();
  EXPECT_TRUE(backend.finish_checked());
  // Page 511 and page 7; the second write to page 7 replaced the first and added no entry.
  EXPECT_EQ(backend.mock_pages()->pages.size(), 2u);
  EXPECT_FALSE(backend.take_helper_connection());
}

// A temporary folder that is the emulator endpoint folder for the test's lifetime.
class EndpointFolder {
 public:
  const fs::path& path() const { return folder_.path(); }

 private:
  // Must stay declared before env_, whose initialiser uses the folder's path. Members are
  // destroyed in reverse order, so env_ also goes while the folder still exists.
  pocklet_test::ScratchDir folder_{"pocklet-backend"};
  pocklet_test::ScopedEnv env_{"VREL2_USB_DIR", folder_.path().string()};
};

TEST(InProcessBackendTest, NoEndpointIsNotFound) {
  EndpointFolder folder;
  auto backend = DeviceBackend::open_in_process();
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error(), DeviceError{Kind::NotFound});
}

TEST(InProcessBackendTest, TwoHandheldsAreMultipleAndNoConnectionStaysOpen) {
  EndpointFolder folder;
  pocklet_test::HandheldModel first, second;
  pocklet_test::FakeEndpoint a(folder.path(), first, {.stem = "a"});
  pocklet_test::FakeEndpoint b(folder.path(), second, {.stem = "b"});
  {
    // The scope destroys the failed result before the second search, so nothing held by it can
    // explain what that search finds.
    auto backend = DeviceBackend::open_in_process();
    ASSERT_FALSE(backend);
    EXPECT_EQ(backend.error(), DeviceError{Kind::Multiple});
  }
  // Both lists were released: each endpoint can take a new client at once.
  auto again = open_single_handheld();
  EXPECT_EQ(again.error(), DeviceError{Kind::Multiple});
  // One connection from each of the two searches. A search that stopped at the first handheld, or
  // an endpoint still busy with the old client, would leave a count below 2.
  EXPECT_EQ(a.accepted(), 2);
  EXPECT_EQ(b.accepted(), 2);
}

TEST(InProcessBackendTest, ReadsWritesAndFinishesOnTheOneHandheld) {
  EndpointFolder folder;
  pocklet_test::HandheldModel model;
  pocklet_test::FakeEndpoint endpoint(folder.path(), model);
  auto backend = DeviceBackend::open_in_process();
  ASSERT_TRUE(backend) << device_error_message(backend.error());
  ASSERT_TRUE(backend->is_in_process());
  EXPECT_EQ(backend->in_process()->selected_name(), endpoint.handle_name());
  EXPECT_EQ(backend->unit(), "emulator:fake handheld");

  auto header = backend->read_page(511);
  ASSERT_TRUE(header);
  const auto expected = pocklet_test::HandheldModel::pattern_page(511);
  EXPECT_TRUE(std::equal(header->begin(), header->end(), expected.begin()));

  // Written through the backend but checked in the model, so the test sees what reached the
  // handheld and not an echo from the backend.
  ASSERT_TRUE(backend->write_page(3, filled(0x3C)));
  const auto written = model.page(3);
  EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](auto b) { return b == 0x3C; }));

  // Both forms of finish make one finishing read each, hence 1 and then 2. They differ in that
  // finish() returns no outcome, while finish_checked() reports it.
  backend->finish();
  EXPECT_EQ(model.stats().finishing_reads, 1);
  EXPECT_TRUE(backend->finish_checked());
  EXPECT_EQ(model.stats().finishing_reads, 2);
}

TEST(InProcessBackendTest, FailedPageReadIsTheLibraryCode) {
  EndpointFolder folder;
  pocklet_test::HandheldModel model;
  pocklet_test::FakeEndpoint endpoint(folder.path(), model);
  auto backend = DeviceBackend::open_in_process();
  ASSERT_TRUE(backend);
  // A page read is tried three times, so three failures use up every attempt and the error reaches
  // the caller. With fewer, a later attempt would succeed and hide them.
  model.fail_page_reads(3);  // all three attempts
  auto page = backend->read_page(5);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind, PageAccessError::Kind::Device);
  // Only the sign is checked: library codes are negative, and the test does not depend on which
  // one the failed transfer gives.
  EXPECT_LT(page.error().code, 0);

  // The finishing read of page 512 fails the same way, and the checked finish says so.
  model.fail_page_reads(3);
  const auto finished = backend->finish_checked();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind, PageAccessError::Kind::Device);
  EXPECT_LT(finished.error().code, 0);
  // The three failures were spent by the finish before, so this one succeeds: a failed finish does
  // not spoil the backend for later calls.
  EXPECT_TRUE(backend->finish_checked());
}

// A helper peer on a real socket that answers each request with the next canned body and
// records what it received.
class ScriptedHelper {
 public:
  explicit ScriptedHelper(std::vector<Bytes> replies) : replies_(std::move(replies)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    client_ = platform::UniqueFd(fds[0]);
    server_ = platform::UniqueFd(fds[1]);
    // Started in the constructor's body, when all members exist, because the thread uses them
    // through `this`. It answers strictly in order, one reply per request, whatever the request
    // says; a test must therefore list its replies in the order of its calls.
    thread_ = std::thread([this] {
      for (const auto& reply : replies_) {
        auto request = read_frame(server_.get());
        if (!request) return;
        received_.push_back(*request);
        if (reply.empty()) {  // an empty reply stands for hanging up
          server_.reset();
          return;
        }
        if (!write_frame(server_.get(), reply)) return;
      }
      // Records what follows (Bye) until the client closes.
      while (auto request = read_frame(server_.get())) received_.push_back(*request);
    });
  }
  // The thread ends when the script hangs up or the client's end closes. Until then this join
  // blocks, so tests declare the backend after the helper, which destroys the backend first.
  ~ScriptedHelper() { join(); }
  // Moves the client's end out, so it can be called once per helper. The empty guard stands for a
  // helper without a process of its own.
  HelperConnection connection() { return HelperConnection(platform::ChildGuard(), std::move(client_)); }
  // Joining first means received_ is read only after the thread has stopped writing to it, with no
  // lock needed. The caller must have closed the client's end or scripted a hang-up, or this waits
  // forever.
  const std::vector<Bytes>& received() {
    join();
    return received_;
  }

 private:
  // Runs from both received() and the destructor; the check makes the second call do nothing.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Bytes> replies_;
  std::vector<Bytes> received_;
  platform::UniqueFd client_, server_;
  std::thread thread_;
};

Bytes encode(const HelperResponse& response) { return helper_encode_response(response); }

TEST(HelperBackendTest, OpenAnswersMapToBackendOrDeviceErrors) {
  // No `error` means that the open succeeds. `connection_kept` separates a helper that answered
  // properly but has no usable handheld, whose connection is handed back with the error, from one
  // whose answer made no sense or never came, whose connection is dropped.
  struct Case {
    const char* what;
    Bytes reply;
    std::optional<DeviceError> error;
    bool connection_kept;
  };
  const std::vector<Case> cases{
      {"ok", encode(response::OpenResult{OpenStatus::Ok, 0, "emulator:/saves/brae"}), std::nullopt, true},
      {"no handheld", encode(response::OpenResult{OpenStatus::NoHandheld}), DeviceError{Kind::NotFound}, true},
      {"several", encode(response::OpenResult{OpenStatus::SeveralHandhelds}), DeviceError{Kind::Multiple}, true},
      {"enumeration failed", encode(response::OpenResult{OpenStatus::EnumerationFailed, -9}), DeviceError::io(-9),
       true},
      {"not accessible", encode(response::OpenResult{OpenStatus::NotAccessible}), DeviceError{Kind::Blocked}, true},
      {"hello result instead", encode(response::HelloResult{true}), DeviceError::io(-1), false},
      {"undecodable", Bytes{9}, DeviceError::io(-1), false},
      {"hung up", Bytes{}, DeviceError::io(-1), false},
  };
  for (const auto& c : cases) {
    ScriptedHelper helper({c.reply});
    auto opened = open_through_helper(helper.connection());
    if (!c.error) {
      ASSERT_TRUE(opened) << c.what;
      EXPECT_TRUE(opened->is_helper());
      EXPECT_EQ(opened->unit(), "emulator:/saves/brae");  // as the helper named it
      auto taken = opened->take_helper_connection();
      ASSERT_TRUE(taken) << c.what;
      EXPECT_TRUE(taken->open());
      continue;
    }
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().error, *c.error) << c.what;
    EXPECT_EQ(opened.error().connection.has_value(), c.connection_kept) << c.what;
  }
}

TEST(HelperBackendTest, PageAnswersMapToPagesOrPageErrors) {
  const Page page = filled(0x61);
  const auto library = encode(response::PageData{PageError::library(-5)});
  const auto bad = encode(response::PageData{PageError::bad_page()});
  const auto not_open = encode(response::PageData{PageError::not_open()});
  const auto status_error = encode(response::Status{PageError::bad_page()});
  // The replies are used up in this order: one for the open, four for the reads, four for the
  // writes and the last for the flush.
  ScriptedHelper helper({encode(response::OpenResult{OpenStatus::Ok}), encode(response::PageData{page}), library,
                         bad, not_open, status_error, encode(response::Status{PageError::not_open()}),
                         encode(response::Status{std::monostate{}}), encode(response::HelloResult{true}),
                         encode(response::Status{PageError::library(-3)})});
  auto backend = open_through_helper(helper.connection());
  ASSERT_TRUE(backend);
  EXPECT_EQ(*backend->read_page(511), page);
  EXPECT_EQ(backend->read_page(1).error(), PageAccessError::device(-5));
  EXPECT_EQ(backend->read_page(1).error(), PageAccessError::invalid_page_index());
  // "Not open" has no library code to pass on, so it becomes -1, the same as an answer of the
  // wrong type further down.
  EXPECT_EQ(backend->read_page(1).error(), PageAccessError::device(-1));
  EXPECT_EQ(backend->write_page(1, page).error(), PageAccessError::invalid_page_index());
  EXPECT_EQ(backend->write_page(1, page).error(), PageAccessError::device(-1));
  EXPECT_TRUE(backend->write_page(2, page));
  EXPECT_EQ(backend->write_page(2, page).error(), PageAccessError::device(-1));  // another response
  backend->finish();  // Flush answered by an error: ignored
  *backend = DeviceBackend::mock();  // releases the helper form: Bye, no response read

  const auto& received = helper.received();
  // Ten answered requests (open, four reads, four writes, flush) and the Bye, which gets no
  // answer.
  ASSERT_EQ(received.size(), 11u);
  EXPECT_EQ(received[0], (Bytes{1}));
  // A read request is its tag and the page index, low byte first: 511 is 0x01FF, sent as FF 01.
  EXPECT_EQ(received[1], (Bytes{2, 0xFF, 0x01}));
  EXPECT_EQ(received[9], (Bytes{4}));
  EXPECT_EQ(received[10], (Bytes{5}));
}

TEST(HelperBackendTest, FlushAnswersMapToTheCheckedFinish) {
  // All cases share one connection, so each also shows that the error before it did not end the
  // session. The hang-up has to stay last, as nothing is answered after it.
  const std::vector<std::pair<Bytes, std::expected<void, PageAccessError>>> cases{
      {encode(response::Status{std::monostate{}}), {}},
      {encode(response::Status{PageError::library(-3)}), std::unexpected(PageAccessError::device(-3))},
      {encode(response::Status{PageError::bad_page()}), std::unexpected(PageAccessError::invalid_page_index())},
      {encode(response::Status{PageError::not_open()}), std::unexpected(PageAccessError::device(-1))},
      {encode(response::PageData{Page{}}), std::unexpected(PageAccessError::device(-1))},
      {Bytes{}, std::unexpected(PageAccessError::device(-1))},  // the helper hangs up
  };
  std::vector<Bytes> replies{encode(response::OpenResult{OpenStatus::Ok})};
  for (const auto& c : cases) replies.push_back(c.first);
  ScriptedHelper helper(replies);
  auto backend = open_through_helper(helper.connection());
  ASSERT_TRUE(backend);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(backend->finish_checked(), cases[i].second);
    EXPECT_TRUE(backend->is_helper());  // the connection stays in the backend
  }
  // No need to release the backend first here: the scripted hang-up has already ended the helper's
  // thread.
  const auto& received = helper.received();
  // The open and one flush per case. The flush that met the hang-up counts too, because a request
  // is recorded before its reply is looked at.
  ASSERT_EQ(received.size(), 1 + cases.size());
  for (std::size_t i = 1; i < received.size(); ++i) EXPECT_EQ(received[i], (Bytes{4}));  // Flush
}

TEST(HelperBackendTest, ReadAfterThePeerHungUpIsDeviceMinusOne) {
  ScriptedHelper helper({encode(response::OpenResult{OpenStatus::Ok}), Bytes{}});
  auto backend = open_through_helper(helper.connection());
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->read_page(0).error(), PageAccessError::device(-1));
  // The peer is already gone when this call starts, unlike in the read above, which lost it while
  // waiting for an answer. Both must come back as an error; a SIGPIPE from the closed socket would
  // end the test program.
  EXPECT_EQ(backend->write_page(0, Page{}).error(), PageAccessError::device(-1));
}

}  // namespace
}  // namespace pocklet_device
