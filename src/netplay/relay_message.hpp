#pragma once
// The relay connection: an 8-byte hello from the client, then frames of a type byte, a
// 32-bit little-endian payload length and the payload, in both directions.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "netplay/friend_code.hpp"
#include "netplay/ir_edge.hpp"

namespace netplay {

// 0xE2, "REL2NP", 0x01: sent first on every relay connection; no answer is awaited.
inline constexpr std::uint8_t kRelayHello[8] = {0xE2, 'R', 'E', 'L', '2', 'N', 'P', 0x01};
inline constexpr std::uint32_t kMaxRelayPayload = 65536;
inline constexpr std::size_t kRelayHeaderSize = 5;

namespace relay {
struct Hello { std::uint16_t value = 2; friend bool operator==(const Hello&, const Hello&) = default; };
struct Join { FriendCode code; friend bool operator==(const Join&, const Join&) = default; };
struct Leave { friend bool operator==(const Leave&, const Leave&) = default; };
// The edge records exactly as they travel (9 bytes each); see decode_ir_edges.
struct Edges { std::vector<std::uint8_t> bytes; friend bool operator==(const Edges&, const Edges&) = default; };
struct Ping { friend bool operator==(const Ping&, const Ping&) = default; };
struct Pong { friend bool operator==(const Pong&, const Pong&) = default; };
struct Welcome {
  std::uint16_t value = 0;
  FriendCode code;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};
struct Paired { friend bool operator==(const Paired&, const Paired&) = default; };
struct PeerLeft { friend bool operator==(const PeerLeft&, const PeerLeft&) = default; };
struct Notice {
  std::uint8_t kind = 0;
  std::string text;  // UTF-8; invalid sequences were replaced by U+FFFD when decoded
  friend bool operator==(const Notice&, const Notice&) = default;
};
}  // namespace relay

using RelayMessage = std::variant<relay::Hello, relay::Join, relay::Leave, relay::Edges, relay::Ping, relay::Pong,
                                  relay::Welcome, relay::Paired, relay::PeerLeft, relay::Notice>;

struct RelayDecodeError {
  enum class Kind { UnknownType, OversizedPayload, Truncated, TrailingBytes, MalformedPayload };
  Kind kind;
  std::uint32_t value = 0;  // the type byte or the announced length
  std::string detail;       // for MalformedPayload: "edge level" or "friend code characters"
  std::string text() const;
  friend bool operator==(const RelayDecodeError&, const RelayDecodeError&) = default;
};

// The whole frame. Never fails.
std::vector<std::uint8_t> encode_relay_message(const RelayMessage& message);

// More bytes are needed; the buffer was left as it was.
struct Incomplete {};

// Takes one message off the front of `buffer`. On Incomplete or an error the buffer is
// unchanged. A length above 64 KiB is refused as soon as the header is complete, so a
// peer cannot make the buffer grow past one payload plus one read.
std::expected<std::variant<RelayMessage, Incomplete>, RelayDecodeError> decode_relay_message(
    std::vector<std::uint8_t>& buffer);

// Cuts a payload into 9-byte edge records, oldest first.
std::expected<std::vector<IrEdge>, RelayDecodeError> decode_ir_edges(const std::uint8_t* data, std::size_t size);
// Appends the 9-byte records of the edges.
void encode_ir_edges(const std::vector<IrEdge>& edges, std::vector<std::uint8_t>& out);

}  // namespace netplay
