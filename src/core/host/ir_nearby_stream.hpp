#pragma once
// What a nearby link's socket brings in, taken apart without any I/O: first the peer's 8
// handshake bytes, then the 9-byte edge records, which may arrive cut anywhere.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "netplay/relay_message.hpp"

namespace core::host {

inline constexpr std::uint8_t kIrHandshake[8] = {'V', 'R', 'E', 'L', '2', 'I', 'R', 2};

enum class IrHandshakeCheck { Incomplete, Accepted, Refused };

// Collects the peer's handshake; it is judged once all 8 bytes are in.
class IrHandshakeReader {
 public:
  // Takes at most the bytes the handshake still lacks; returns how many it took (the rest
  // belongs to the edge stream).
  std::size_t take(std::span<const std::uint8_t> bytes);
  std::size_t missing() const { return got_.size() - size_; }
  IrHandshakeCheck check() const;

 private:
  std::array<std::uint8_t, sizeof kIrHandshake> got_{};
  std::size_t size_ = 0;
};

// The edge records after the handshake. Fewer than 9 bytes wait between feeds.
class IrEdgeStream {
 public:
  // Appends the bytes and returns the whole records among what is buffered, oldest first, or
  // the decoder's error for a bad record (the link cannot go on after it).
  std::expected<std::vector<netplay::IrEdge>, netplay::RelayDecodeError> feed(std::span<const std::uint8_t> bytes);
  std::size_t buffered() const { return buffer_.size(); }
  void clear() { buffer_.clear(); }

 private:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace core::host
