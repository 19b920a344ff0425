// Sessions of the real helper program with --mock: the token step, every request in both
// states, Bye, and the failures that end a session.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "common/le.hpp"
#include "helper_exchange.hpp"
#include "helper_process.hpp"
#include "pocklet-device/device_backend.hpp"
#include "pocklet-device/helper_connection.hpp"

namespace helper_test {
namespace {

namespace pd = pocklet_device;
namespace req = pocklet_device::request;
namespace resp = pocklet_device::response;

class MockHelperTest : public ::testing::Test {
 protected:
  // Starts `--mock` with a token file of `token` (none when empty) and connects.
  platform::UniqueFd start(const Bytes& token, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--serve", sock_.string(), "--mock", "--peer-uid", std::to_string(::getuid())};
    if (!token.empty()) {
      write_file(token_path_, token);
      args.push_back("--token-file");
      args.push_back(token_path_.string());
    }
    args.insert(args.end(), extra.begin(), extra.end());
    run_ = start_helper(folder_.path(), args);
    return connect_to(sock_);
  }
  pd::HelperResponse exchange(int fd, const pd::HelperRequest& request) {
    return helper_test::exchange(fd, request, resp::Status{pd::PageError::not_open()});
  }
  bool hello(int fd, const Bytes& token) {
    return std::get<resp::HelloResult>(exchange(fd, req::Hello{token})).accepted;
  }

  TempFolder folder_;
  fs::path sock_ = folder_.path() / "sock";
  fs::path token_path_ = folder_.path() / "token";
  HelperRun run_;
};

TEST_F(MockHelperTest, ServesTheRealClientFromHelloToBye) {
  const Bytes token = token_of(32);
  auto fd = start(token);
  ASSERT_TRUE(fd);
  auto connection = pd::helper_hello(std::move(fd), platform::ChildGuard(), token);
  ASSERT_TRUE(connection);
  auto backend = pd::open_through_helper(std::move(*connection));
  ASSERT_TRUE(backend);

  pd::Page header{};
  header[2468] = 0x09;
  header[2469] = 0x01;
  EXPECT_EQ(backend->read_page(511).value(), header);
  EXPECT_EQ(backend->read_page(5).value(), pd::Page{});
  pd::Page data;
  data.fill(0xA5);
  ASSERT_TRUE(backend->write_page(5, data));
  EXPECT_EQ(backend->read_page(5).value(), data);
  EXPECT_EQ(backend->read_page(512).value(), pd::Page{});
  EXPECT_EQ(backend->read_page(513).error(), pd::PageAccessError::invalid_page_index());
  EXPECT_EQ(backend->write_page(512, data).error(), pd::PageAccessError::invalid_page_index());
  backend->finish();

  // A later Open starts from a fresh handheld; a later Hello is accepted whatever it carries.
  auto taken = backend->take_helper_connection();
  ASSERT_TRUE(taken);
  auto again = pd::open_through_helper(std::move(*taken));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->read_page(5).value(), pd::Page{});
  taken = again->take_helper_connection();
  auto later_hello = taken->round_trip(req::Hello{token_of(3, 0x99)});
  ASSERT_TRUE(later_hello);
  EXPECT_TRUE(std::get<resp::HelloResult>(*later_hello).accepted);

  taken->close();  // Bye
  EXPECT_EQ(run_.exit_code(), 0);
  EXPECT_EQ(run_.stderr_text(), "");
  EXPECT_FALSE(fs::exists(sock_));
}

TEST_F(MockHelperTest, ByeIsAnsweredWithSuccess) {
  const Bytes token = token_of(32);
  auto fd = start(token);
  ASSERT_TRUE(hello(fd.get(), token));
  auto bye = exchange(fd.get(), req::Bye{});
  EXPECT_TRUE(std::get<resp::Status>(bye).ok());
  EXPECT_EQ(run_.exit_code(), 0);
  EXPECT_FALSE(fs::exists(sock_));
}

TEST_F(MockHelperTest, PageRequestsBeforeOpenAreNotOpen) {
  const Bytes token = token_of(32);
  auto fd = start(token);
  ASSERT_TRUE(hello(fd.get(), token));
  const auto not_open = pd::PageError::not_open();
  EXPECT_EQ(std::get<pd::PageError>(std::get<resp::PageData>(exchange(fd.get(), req::ReadPage{0})).result), not_open);
  EXPECT_EQ(std::get<pd::PageError>(std::get<resp::Status>(exchange(fd.get(), req::WritePage{0, {}})).result),
            not_open);
  EXPECT_EQ(std::get<pd::PageError>(std::get<resp::Status>(exchange(fd.get(), req::Flush{})).result), not_open);
  fd.reset();
  EXPECT_EQ(run_.exit_code(), 0);
}

TEST_F(MockHelperTest, OnlyTheExactExpectedTokenIsAccepted) {
  const Bytes token = token_of(32);
  Bytes flipped_last = token;
  flipped_last.back() ^= 1;
  Bytes longer = token;
  longer.push_back(0);
  struct Case {
    const char* what;
    Bytes file;
    Bytes offered;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"the same 32 bytes", token, token, true},
      {"the last byte differs", token, flipped_last, false},
      {"31 of the 32 bytes", token, Bytes(token.begin(), token.end() - 1), false},
      {"33 bytes", token, longer, false},
      {"no token file, empty token", {}, {}, false},
      {"no token file, some token", {}, token, false},
  };
  for (const auto& c : cases) {
    auto fd = start(c.file);
    ASSERT_TRUE(fd) << c.what;
    EXPECT_EQ(hello(fd.get(), c.offered), c.accepted) << c.what;
    fd.reset();
    EXPECT_EQ(run_.exit_code(), 0) << c.what;
    EXPECT_EQ(run_.stderr_text(), "") << c.what;
  }
}

TEST_F(MockHelperTest, ARefusedClientGetsNothingMoreAndTheHelperEnds) {
  const Bytes token = token_of(32);
  auto fd = start(token);
  EXPECT_FALSE(hello(fd.get(), token_of(32, 0x50)));
  // The helper ended the session: the next request finds the stream closed.
  (void)pd::write_frame(fd.get(), pd::helper_encode_request(req::Open{}));
  EXPECT_FALSE(pd::read_frame(fd.get()));
  EXPECT_EQ(run_.exit_code(), 0);
}

TEST_F(MockHelperTest, AFirstRequestOtherThanHelloIsRefusedAndNotCarriedOut) {
  const Bytes token = token_of(32);
  auto fd = start(token);
  auto answer = exchange(fd.get(), req::Open{});
  EXPECT_FALSE(std::get<resp::HelloResult>(answer).accepted);
  EXPECT_EQ(run_.exit_code(), 0);
}

TEST_F(MockHelperTest, SessionFailuresEndWithStatusOne) {
  const Bytes token = token_of(32);
  Bytes too_large(4);
  common::store_le32(too_large.data(), pocklet_device::kMaxFrameLen + 1);
  Bytes tag_seven{1, 0, 0, 0, 7};
  struct Case {
    const char* what;
    Bytes raw;
    int status;
    std::string message;
  };
  const std::vector<Case> cases{
      {"a frame of 4161 bytes", too_large, 1, "pocklet-device-helper: serve error: frame too large\n"},
      {"a body with tag 7", tag_seven, 1, "pocklet-device-helper: serve error: malformed message\n"},
      {"the client closing inside a frame", Bytes{9, 0, 0, 0, 2, 1}, 0, ""},
  };
  for (const auto& c : cases) {
    auto fd = start(token);
    ASSERT_TRUE(hello(fd.get(), token)) << c.what;
    ASSERT_EQ(::send(fd.get(), c.raw.data(), c.raw.size(), MSG_NOSIGNAL), ssize_t(c.raw.size()));
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(run_.exit_code(), c.status) << c.what;
    EXPECT_EQ(run_.stderr_text(), c.message) << c.what;
    EXPECT_FALSE(fs::exists(sock_)) << c.what;
  }
}

TEST_F(MockHelperTest, AFrameTooLargeIsRefusedBeforeTheHello) {
  auto fd = start(token_of(32));
  Bytes header(4);
  common::store_le32(header.data(), 4161);
  ASSERT_EQ(::send(fd.get(), header.data(), header.size(), MSG_NOSIGNAL), 4);
  EXPECT_EQ(run_.exit_code(), 1);
  EXPECT_EQ(run_.stderr_text(), "pocklet-device-helper: serve error: frame too large\n");
}

TEST_F(MockHelperTest, ASecondClientIsNotServed) {
  const Bytes token = token_of(32);
  auto first = start(token);
  ASSERT_TRUE(hello(first.get(), token));
  auto second = connect_to(sock_);  // queued by the system, never accepted
  ASSERT_TRUE(second);
  (void)pd::write_frame(second.get(), pd::helper_encode_request(req::Hello{token}));
  auto open = exchange(first.get(), req::Open{});
  EXPECT_EQ(std::get<resp::OpenResult>(open).status, pd::OpenStatus::Ok);
  first.reset();
  EXPECT_EQ(run_.exit_code(), 0);
  EXPECT_FALSE(pd::read_frame(second.get()));
}

}  // namespace
}  // namespace helper_test
