// The helper wire format: bodies of both directions, the frame limit and stream ends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/le.hpp"
#include "platform/unique_fd.hpp"
#include "pocklet-device/helper_protocol.hpp"

namespace pocklet_device {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace req = request;
namespace resp = response;

Bytes body_of(std::initializer_list<std::uint8_t> head, std::size_t total = 0, std::uint8_t fill = 0) {
  Bytes body(head);
  if (body.size() < total) body.resize(total, fill);
  return body;
}

bool is_malformed(const auto& decoded) {
  return !decoded && decoded.error().kind == ProtocolError::Kind::Malformed;
}

TEST(HelperProtocolTest, RequestsEncodeToTheirWireBytes) {
  Page data{};
  data[0] = 0xAB;
  data[4095] = 0xCD;
  EXPECT_EQ(helper_encode_request(req::Open{}), (Bytes{1}));
  EXPECT_EQ(helper_encode_request(req::ReadPage{511}), (Bytes{2, 0xFF, 0x01}));
  EXPECT_EQ(helper_encode_request(req::Flush{}), (Bytes{4}));
  EXPECT_EQ(helper_encode_request(req::Bye{}), (Bytes{5}));
  EXPECT_EQ(helper_encode_request(req::Hello{{7, 8, 9}}), (Bytes{6, 3, 0, 7, 8, 9}));
  const Bytes write = helper_encode_request(req::WritePage{0x0102, data});
  ASSERT_EQ(write.size(), 4099u);
  EXPECT_EQ(write[0], 3);
  EXPECT_EQ(common::load_le16(&write[1]), 0x0102);
  EXPECT_EQ(write[3], 0xAB);
  EXPECT_EQ(write[4098], 0xCD);
}

TEST(HelperProtocolTest, EveryRequestSurvivesEncodeAndDecode) {
  Page data{};
  data[17] = 0x42;
  const std::vector<HelperRequest> requests{req::Hello{{1, 2, 3, 4}}, req::Open{}, req::ReadPage{512},
                                            req::WritePage{7, data}, req::Flush{}, req::Bye{}};
  for (const auto& sent : requests) {
    auto decoded = helper_decode_request(helper_encode_request(sent));
    ASSERT_TRUE(decoded) << sent.index();
    ASSERT_EQ(decoded->index(), sent.index());
    EXPECT_EQ(helper_encode_request(*decoded), helper_encode_request(sent));
  }
}

TEST(HelperProtocolTest, ResponsesEncodeToTheirWireBytes) {
  EXPECT_EQ(helper_encode_response(resp::HelloResult{true}), (Bytes{4, 1}));
  EXPECT_EQ(helper_encode_response(resp::OpenResult{OpenStatus::NoHandheld}), (Bytes{1, 1}));
  EXPECT_EQ(helper_encode_response(resp::OpenResult{OpenStatus::Ok, 0, "usb:A1"}),
            (Bytes{1, 0, 6, 0, 'u', 's', 'b', ':', 'A', '1'}));
  EXPECT_EQ(helper_encode_response(resp::OpenResult{OpenStatus::NoHandheld, 0, "ignored"}), (Bytes{1, 1}));
  EXPECT_EQ(helper_encode_response(resp::OpenResult{OpenStatus::EnumerationFailed, -7}),
            (Bytes{1, 3, 0xF9, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(helper_encode_response(resp::Status{std::monostate{}}), (Bytes{3, 0}));
  EXPECT_EQ(helper_encode_response(resp::Status{PageError::bad_page()}), (Bytes{3, 1, 1}));
  EXPECT_EQ(helper_encode_response(resp::Status{PageError::library(-1)}), (Bytes{3, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(helper_encode_response(resp::PageData{PageError::not_open()}), (Bytes{2, 1, 2}));
  Page page{};
  page[0] = 9;
  const Bytes data = helper_encode_response(resp::PageData{page});
  ASSERT_EQ(data.size(), 4098u);
  EXPECT_EQ(data[1], 0);
  EXPECT_EQ(data[2], 9);
}

TEST(HelperProtocolTest, ResponseBodiesDecodeOrAreMalformed) {
  struct Case {
    const char* what;
    Bytes body;
    bool malformed;
  };
  const std::vector<Case> cases{
      {"empty body", {}, true},
      {"unknown tag 0", {0}, true},
      {"unknown tag 5", {5, 0}, true},
      {"hello without its byte", {4}, true},
      {"hello accepted by any non-zero byte", {4, 2}, false},
      {"open status 3 with only 5 bytes", {1, 3, 1, 2, 3}, true},
      {"open status 5", {1, 5}, true},
      {"open status 4", {1, 4}, false},
      {"open ok from a helper that names no unit", {1, 0}, false},
      {"open ok with a unit", {1, 0, 2, 0, 'x', 'y', 9}, false},
      {"open ok with a unit cut short", {1, 0, 3, 0, 'x', 'y'}, true},
      {"page data of 4097 bytes", body_of({2, 0}, 4097), true},
      {"page data of 4100 bytes", body_of({2, 0}, 4100), false},
      {"page data error without kind", {2, 1}, true},
      {"page data flag 2", {2, 2}, true},
      {"status error kind 0 with 6 bytes", {3, 1, 0, 1, 2, 3}, true},
      {"status error kind 3", {3, 1, 3}, true},
      {"status flag 2", {3, 2}, true},
      {"status success with trailing bytes", {3, 0, 9, 9}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_malformed(helper_decode_response(c.body)), c.malformed) << c.what;
  }
  auto accepted = helper_decode_response(Bytes{4, 2});
  EXPECT_TRUE(std::get<resp::HelloResult>(*accepted).accepted);
  EXPECT_EQ(std::get<resp::OpenResult>(*helper_decode_response(Bytes{1, 0})).unit, "");
  EXPECT_EQ(std::get<resp::OpenResult>(*helper_decode_response(Bytes{1, 0, 2, 0, 'x', 'y', 9})).unit, "xy");
  const std::string long_unit(5000, 'u');
  const auto cut = helper_decode_response(helper_encode_response(resp::OpenResult{OpenStatus::Ok, 0, long_unit}));
  EXPECT_EQ(std::get<resp::OpenResult>(*cut).unit, long_unit.substr(0, kMaxUnitLen));
  auto failed = helper_decode_response(Bytes{1, 3, 0xFC, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(std::get<resp::OpenResult>(*failed).code, -4);
  Bytes long_page = body_of({2, 0}, 4100, 0x5A);
  long_page[4098] = 0x00;  // beyond the page: ignored
  auto page = helper_decode_response(long_page);
  const auto& bytes = std::get<Page>(std::get<resp::PageData>(*page).result);
  EXPECT_EQ(bytes.front(), 0x5A);
  EXPECT_EQ(bytes.back(), 0x5A);
  auto library = helper_decode_response(Bytes{3, 1, 0, 0xFE, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(std::get<PageError>(std::get<resp::Status>(*library).result), PageError::library(-2));
}

TEST(HelperProtocolTest, RequestBodiesDecodeOrAreMalformed) {
  struct Case {
    const char* what;
    Bytes body;
    bool malformed;
  };
  Bytes hello_short = body_of({6, 32, 0}, 3 + 20, 1);
  Bytes hello_long = body_of({6, 32, 0}, 3 + 40, 1);
  const std::vector<Case> cases{
      {"empty body", {}, true},
      {"tag 0", {0}, true},
      {"tag 7", {7}, true},
      {"read page without its number", {2, 1}, true},
      {"write page of 4098 bytes", body_of({3, 0, 0}, 4098), true},
      {"write page of 4099 bytes", body_of({3, 0, 0}, 4099), false},
      {"hello announcing 32 token bytes with 20", hello_short, true},
      {"hello announcing 32 token bytes with 40", hello_long, false},
      {"hello without its length", {6, 0}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_malformed(helper_decode_request(c.body)), c.malformed) << c.what;
  }
  auto hello = helper_decode_request(hello_long);
  EXPECT_EQ(std::get<req::Hello>(*hello).token.size(), 32u);
}

TEST(HelperProtocolTest, HelloTokenIsCutToTheLengthFieldAndThenRefusedByTheFrameLimit) {
  const Bytes body = helper_encode_request(req::Hello{Bytes(70000, 0x11)});
  EXPECT_EQ(common::load_le16(&body[1]), 65535);
  EXPECT_EQ(body.size(), 3u + 65535);

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  platform::UniqueFd a(fds[0]), b(fds[1]);
  std::thread writer([&] { (void)write_frame(a.get(), body); });
  auto read = read_frame(b.get());
  b.reset();  // lets the writer's send fail once the reader stops
  writer.join();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ProtocolError::Kind::FrameTooLarge);
}

class HelperFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    writer_.reset(fds[0]);
    reader_.reset(fds[1]);
  }
  void send_raw(const Bytes& bytes) { ASSERT_EQ(::write(writer_.get(), bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  platform::UniqueFd writer_, reader_;
};

TEST_F(HelperFrameTest, FrameOfTheLimitIsReadAndOneByteMoreIsRefusedBeforeItsBody) {
  ASSERT_TRUE(write_frame(writer_.get(), Bytes(kMaxFrameLen, 0x33)));
  auto frame = read_frame(reader_.get());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), kMaxFrameLen);

  Bytes header(4);
  common::store_le32(header.data(), kMaxFrameLen + 1);
  send_raw(header);
  send_raw(Bytes{0xEE});  // the first body byte stays unread
  auto refused = read_frame(reader_.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProtocolError::Kind::FrameTooLarge);
  EXPECT_EQ(protocol_error_text(refused.error()), "frame too large");
  std::uint8_t next = 0;
  ASSERT_EQ(::read(reader_.get(), &next, 1), 1);
  EXPECT_EQ(next, 0xEE);
}

TEST_F(HelperFrameTest, StreamEndingInsideAFrameIsClosed) {
  Bytes header(4);
  common::store_le32(header.data(), 10);
  send_raw(header);
  send_raw(Bytes{1, 2, 3});
  writer_.reset();
  auto frame = read_frame(reader_.get());
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().kind, ProtocolError::Kind::Closed);
}

TEST_F(HelperFrameTest, WritingToAClosedPeerIsAnErrorNotASignal) {
  reader_.reset();
  auto written = write_frame(writer_.get(), Bytes{5});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), ProtocolError::system(EPIPE));
  EXPECT_EQ(protocol_error_text(written.error()), "Broken pipe (os error 32)");
  EXPECT_EQ(protocol_error_text({ProtocolError::Kind::Malformed}), "malformed message");
}

}  // namespace
}  // namespace pocklet_device
