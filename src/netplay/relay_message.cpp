#include "netplay/relay_message.hpp"

#include <fmt/format.h>

#include "common/le.hpp"
#include "common/utf8.hpp"

namespace netplay {
namespace {

using Kind = RelayDecodeError::Kind;

std::unexpected<RelayDecodeError> error(Kind kind, std::uint32_t value = 0, std::string detail = {}) {
  return std::unexpected(RelayDecodeError{kind, value, std::move(detail)});
}

struct TypeAndPayload {
  std::uint8_t type;
  std::vector<std::uint8_t> payload;
};

TypeAndPayload payload_of(const RelayMessage& message) {
  struct Visitor {
    TypeAndPayload operator()(const relay::Hello& m) const {
      std::vector<std::uint8_t> p;
      common::append_le16(p, m.value);
      return {1, std::move(p)};
    }
    TypeAndPayload operator()(const relay::Join& m) const { return {2, {m.code.bytes.begin(), m.code.bytes.end()}}; }
    TypeAndPayload operator()(const relay::Leave&) const { return {3, {}}; }
    TypeAndPayload operator()(const relay::Edges& m) const { return {4, m.bytes}; }
    TypeAndPayload operator()(const relay::Ping&) const { return {5, {}}; }
    TypeAndPayload operator()(const relay::Pong&) const { return {6, {}}; }
    TypeAndPayload operator()(const relay::Welcome& m) const {
      std::vector<std::uint8_t> p;
      common::append_le16(p, m.value);
      p.insert(p.end(), m.code.bytes.begin(), m.code.bytes.end());
      return {0x81, std::move(p)};
    }
    TypeAndPayload operator()(const relay::Paired&) const { return {0x82, {}}; }
    TypeAndPayload operator()(const relay::PeerLeft&) const { return {0x83, {}}; }
    TypeAndPayload operator()(const relay::Notice& m) const {
      std::vector<std::uint8_t> p{m.kind};
      p.insert(p.end(), m.text.begin(), m.text.end());
      return {0x84, std::move(p)};
    }
  };
  return std::visit(Visitor{}, message);
}

std::expected<FriendCode, RelayDecodeError> code_at(const std::uint8_t* p) {
  auto code = friend_code_check(std::span<const std::uint8_t, 6>(p, 6));
  if (!code) return error(Kind::MalformedPayload, 0, "friend code characters");
  return *code;
}

// Decodes one payload; `used` reports how many payload bytes the type consumed.
std::expected<RelayMessage, RelayDecodeError> decode_payload(std::uint8_t type, const std::uint8_t* p, std::uint32_t n,
                                                             std::uint32_t& used) {
  used = 0;
  switch (type) {
    case 1:
      if (n < 2) return error(Kind::Truncated);
      used = 2;
      return relay::Hello{common::load_le16(p)};
    case 2: {
      if (n < 6) return error(Kind::Truncated);
      auto code = code_at(p);
      if (!code) return std::unexpected(code.error());
      used = 6;
      return relay::Join{*code};
    }
    case 3: return relay::Leave{};
    case 4:
      used = n;
      return relay::Edges{std::vector<std::uint8_t>(p, p + n)};
    case 5: return relay::Ping{};
    case 6: return relay::Pong{};
    case 0x81: {
      if (n < 8) return error(Kind::Truncated);
      auto code = code_at(p + 2);
      if (!code) return std::unexpected(code.error());
      used = 8;
      return relay::Welcome{common::load_le16(p), *code};
    }
    case 0x82: return relay::Paired{};
    case 0x83: return relay::PeerLeft{};
    case 0x84:
      if (n < 1) return error(Kind::Truncated);
      used = n;
      return relay::Notice{p[0], common::utf8::to_text_lossy({reinterpret_cast<const char*>(p + 1), n - 1})};
    default: return error(Kind::UnknownType, type);
  }
}

}  // namespace

std::string RelayDecodeError::text() const {
  switch (kind) {
    case Kind::UnknownType: return fmt::format("unknown message type 0x{:02x}", value);
    case Kind::OversizedPayload: return fmt::format("oversized payload ({} bytes)", value);
    case Kind::Truncated: return "truncated message";
    case Kind::TrailingBytes: return "trailing bytes after message";
    case Kind::MalformedPayload: return fmt::format("malformed payload: {}", detail);
  }
  return "malformed message";
}

std::vector<std::uint8_t> encode_relay_message(const RelayMessage& message) {
  const auto [type, payload] = payload_of(message);
  std::vector<std::uint8_t> out;
  out.reserve(kRelayHeaderSize + payload.size());
  out.push_back(type);
  common::append_le32(out, static_cast<std::uint32_t>(payload.size()));
  common::append_bytes(out, payload);
  return out;
}

std::expected<std::variant<RelayMessage, Incomplete>, RelayDecodeError> decode_relay_message(
    std::vector<std::uint8_t>& buffer) {
  if (buffer.size() < kRelayHeaderSize) return Incomplete{};
  const std::uint32_t n = common::load_le32(buffer.data() + 1);
  if (n > kMaxRelayPayload) return error(Kind::OversizedPayload, n);
  if (buffer.size() < kRelayHeaderSize + n) return Incomplete{};
  std::uint32_t used = 0;
  auto message = decode_payload(buffer[0], buffer.data() + kRelayHeaderSize, n, used);
  if (!message) return std::unexpected(message.error());
  if (used < n) return error(Kind::TrailingBytes);
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(kRelayHeaderSize + n));
  return std::move(*message);
}

std::expected<std::vector<IrEdge>, RelayDecodeError> decode_ir_edges(const std::uint8_t* data, std::size_t size) {
  std::vector<IrEdge> edges;
  edges.reserve(size / kIrEdgeWireSize);
  for (std::size_t offset = 0; offset < size; offset += kIrEdgeWireSize) {
    if (size - offset < kIrEdgeWireSize) return error(Kind::Truncated);
    const std::uint8_t level = data[offset + 8];
    if (level >= 2) return error(Kind::MalformedPayload, 0, "edge level");
    edges.push_back({common::load_le64(data + offset), level});
  }
  return edges;
}

void encode_ir_edges(const std::vector<IrEdge>& edges, std::vector<std::uint8_t>& out) {
  for (const auto& edge : edges) {
    common::append_le64(out, edge.time);
    out.push_back(edge.level);
  }
}

}  // namespace netplay
