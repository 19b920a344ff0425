#include "core/host/ir_nearby_stream.hpp"

#include <algorithm>
#include <cstring>

namespace core::host {

std::size_t IrHandshakeReader::take(std::span<const std::uint8_t> bytes) {
  const std::size_t n = std::min(bytes.size(), missing());
  std::copy_n(bytes.begin(), n, got_.begin() + static_cast<std::ptrdiff_t>(size_));
  size_ += n;
  return n;
}

IrHandshakeCheck IrHandshakeReader::check() const {
  if (missing() > 0) return IrHandshakeCheck::Incomplete;
  return std::memcmp(got_.data(), kIrHandshake, sizeof kIrHandshake) == 0 ? IrHandshakeCheck::Accepted
                                                                          : IrHandshakeCheck::Refused;
}

std::expected<std::vector<netplay::IrEdge>, netplay::RelayDecodeError> IrEdgeStream::feed(
    std::span<const std::uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  const std::size_t whole = buffer_.size() - buffer_.size() % netplay::kIrEdgeWireSize;
  auto edges = netplay::decode_ir_edges(buffer_.data(), whole);
  if (!edges) return std::unexpected(edges.error());
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(whole));
  return edges;
}

}  // namespace core::host
