#include "netplay/relay_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using netplay::RelayDecodeError;
using netplay::RelayMessage;
using Bytes = std::vector<std::uint8_t>;

netplay::FriendCode code(std::string_view text) { return netplay::friend_code_check(text).value(); }

Bytes frame(std::uint8_t type, Bytes payload) {
  Bytes out{type};
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

struct EncodeCase {
  const char* name;
  RelayMessage message;
  Bytes bytes;
};

TEST(RelayMessage, EncodesEveryTypeAndDecodesItBack) {
  const std::vector<EncodeCase> cases = {
      {"hello", netplay::relay::Hello{2}, {0x01, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00}},
      {"join", netplay::relay::Join{code("ABC234")}, frame(2, {'A', 'B', 'C', '2', '3', '4'})},
      {"leave", netplay::relay::Leave{}, {0x03, 0, 0, 0, 0}},
      {"edges", netplay::relay::Edges{{1, 0, 0, 0, 0, 0, 0, 0, 1}}, frame(4, {1, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"ping", netplay::relay::Ping{}, {0x05, 0x00, 0x00, 0x00, 0x00}},
      {"pong", netplay::relay::Pong{}, {0x06, 0, 0, 0, 0}},
      {"welcome", netplay::relay::Welcome{0x0102, code("XYZ789")}, frame(0x81, {0x02, 0x01, 'X', 'Y', 'Z', '7', '8', '9'})},
      {"paired", netplay::relay::Paired{}, {0x82, 0, 0, 0, 0}},
      {"peer left", netplay::relay::PeerLeft{}, {0x83, 0, 0, 0, 0}},
      {"notice", netplay::relay::Notice{3, "hi"}, frame(0x84, {3, 'h', 'i'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(netplay::encode_relay_message(c.message), c.bytes);
    Bytes buffer = c.bytes;
    auto decoded = netplay::decode_relay_message(buffer);
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(std::holds_alternative<RelayMessage>(*decoded));
    EXPECT_EQ(std::get<RelayMessage>(*decoded), c.message);
    EXPECT_TRUE(buffer.empty());
  }
}

TEST(RelayMessage, IncompleteBuffersStayUntouchedUntilTheFrameIsWhole) {
  Bytes buffer{0x01, 0x02, 0x00, 0x00, 0x00, 0x02};
  const Bytes before = buffer;
  auto first = netplay::decode_relay_message(buffer);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<netplay::Incomplete>(*first));
  EXPECT_EQ(buffer, before);
  buffer.push_back(0x00);
  auto second = netplay::decode_relay_message(buffer);
  ASSERT_TRUE(second && std::holds_alternative<RelayMessage>(*second));
  EXPECT_TRUE(buffer.empty());

  Bytes header_only{0x05, 0x00};
  EXPECT_TRUE(std::holds_alternative<netplay::Incomplete>(*netplay::decode_relay_message(header_only)));
}

TEST(RelayMessage, TwoFramesDecodeOneAfterTheOther) {
  Bytes buffer = netplay::encode_relay_message(netplay::relay::Ping{});
  const Bytes pong = netplay::encode_relay_message(netplay::relay::Pong{});
  buffer.insert(buffer.end(), pong.begin(), pong.end());
  EXPECT_EQ(std::get<RelayMessage>(*netplay::decode_relay_message(buffer)), RelayMessage(netplay::relay::Ping{}));
  EXPECT_EQ(buffer, pong);
  EXPECT_EQ(std::get<RelayMessage>(*netplay::decode_relay_message(buffer)), RelayMessage(netplay::relay::Pong{}));
  EXPECT_TRUE(buffer.empty());
}

struct ErrorCase {
  const char* name;
  Bytes buffer;
  std::string text;
};

TEST(RelayMessage, ErrorsLeaveTheBufferAndSayWhatIsWrong) {
  const std::vector<ErrorCase> cases = {
      {"unknown type", frame(0x07, {}), "unknown message type 0x07"},
      {"oversized before payload", {0x04, 0x01, 0x00, 0x01, 0x00}, "oversized payload (65537 bytes)"},
      {"leave with payload", frame(3, {0}), "trailing bytes after message"},
      {"hello short", frame(1, {2}), "truncated message"},
      {"notice empty", frame(0x84, {}), "truncated message"},
      {"welcome short", frame(0x81, {0, 0, 'A', 'B'}), "truncated message"},
      {"join with O", frame(2, {'A', 'B', 'C', '2', '3', 'O'}), "malformed payload: friend code characters"},
      {"join with I", frame(2, {'I', 'B', 'C', '2', '3', '4'}), "malformed payload: friend code characters"},
      {"join with L", frame(2, {'L', 'B', 'C', '2', '3', '4'}), "malformed payload: friend code characters"},
      {"join with 0", frame(2, {'0', 'B', 'C', '2', '3', '4'}), "malformed payload: friend code characters"},
      {"join with 1", frame(2, {'1', 'B', 'C', '2', '3', '4'}), "malformed payload: friend code characters"},
      {"join lower case", frame(2, {'a', 'B', 'C', '2', '3', '4'}), "malformed payload: friend code characters"},
      // The code check comes before the trailing-bytes check.
      {"join bad code and trailing", frame(2, {'a', 'B', 'C', '2', '3', '4', 9}),
       "malformed payload: friend code characters"},
      {"join trailing", frame(2, {'A', 'B', 'C', '2', '3', '4', 9}), "trailing bytes after message"},
      {"welcome bad code", frame(0x81, {0, 0, 'A', 'B', 'C', '2', '3', 'l'}), "malformed payload: friend code characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer = c.buffer;
    auto decoded = netplay::decode_relay_message(buffer);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text(), c.text);
    EXPECT_EQ(buffer, c.buffer);
  }
  // 65,536 itself is allowed: it only waits for the payload.
  Bytes largest{0x04, 0x00, 0x00, 0x01, 0x00};
  EXPECT_TRUE(std::holds_alternative<netplay::Incomplete>(*netplay::decode_relay_message(largest)));
}

TEST(RelayMessage, EdgesPayloadsCutIntoRecords) {
  Bytes two;
  netplay::encode_ir_edges({{0x0102030405060708ULL, 1}, {0xFFFFFFFFFFFFFFFFULL, 0}}, two);
  ASSERT_EQ(two.size(), 18u);
  auto edges = netplay::decode_ir_edges(two.data(), two.size());
  ASSERT_TRUE(edges);
  ASSERT_EQ(edges->size(), 2u);
  EXPECT_EQ((*edges)[0], (netplay::IrEdge{0x0102030405060708ULL, 1}));
  EXPECT_EQ((*edges)[1], (netplay::IrEdge{0xFFFFFFFFFFFFFFFFULL, 0}));
  EXPECT_EQ(two[0], 0x08);  // little-endian time

  EXPECT_EQ(netplay::decode_ir_edges(two.data(), 10).error().text(), "truncated message");
  Bytes bad_level = two;
  bad_level[8] = 2;
  EXPECT_EQ(netplay::decode_ir_edges(bad_level.data(), bad_level.size()).error().text(),
            "malformed payload: edge level");
  EXPECT_TRUE(netplay::decode_ir_edges(nullptr, 0)->empty());
}

TEST(RelayMessage, NoticeTextReplacesInvalidUtf8) {
  Bytes buffer = frame(0x84, {3, 'o', 'k', 0xFF, 0xE2, 0x82, '!', 0xC3, 0xA9});
  auto decoded = netplay::decode_relay_message(buffer);
  ASSERT_TRUE(decoded);
  const auto& notice = std::get<netplay::relay::Notice>(std::get<RelayMessage>(*decoded));
  EXPECT_EQ(notice.kind, 3);
  EXPECT_EQ(notice.text, "ok\xEF\xBF\xBD\xEF\xBF\xBD!\xC3\xA9");
}

TEST(FriendCode, AlphabetIsExactAndUpperCase) {
  EXPECT_TRUE(netplay::friend_code_check("ABC234"));
  EXPECT_FALSE(netplay::friend_code_check("abc234"));
  EXPECT_FALSE(netplay::friend_code_check("ABC23I"));
  EXPECT_FALSE(netplay::friend_code_check("ABC23"));
  EXPECT_EQ(netplay::kFriendCodeAlphabet.size(), 31u);
  for (char c : std::string("23456789ABCDEFGHJKMNPQRSTUVWXYZ")) {
    EXPECT_TRUE(netplay::friend_code_check(std::string(6, c))) << c;
  }
  for (char c : std::string("01ILOabz -")) {
    EXPECT_FALSE(netplay::friend_code_check(std::string(6, c))) << c;
  }
  EXPECT_EQ(netplay::friend_code_display(code("XYZ789")), "XYZ789");
}

}  // namespace
