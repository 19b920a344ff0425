// What a nearby peer sends on the infrared link's socket: the handshake, then edge records.
// The first input byte chooses how the bytes are cut into reads (1 to 16 bytes each, cycling
// through the rest of the input's low bits), the rest is the stream. Every byte is either in
// a delivered edge, still buffered, or the stream stopped with an error; no edge has a level
// other than 0 or 1.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/host/ir_nearby_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t cut = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  std::size_t at = 0;
  std::size_t read = 0;
  const auto next_read = [&] {
    const std::size_t n = 1 + ((cut >> (read++ % 4)) & 0x0F);
    const auto piece = stream.subspan(at, std::min(n, stream.size() - at));
    at += piece.size();
    return piece;
  };

  core::host::IrHandshakeReader handshake;
  while (handshake.check() == core::host::IrHandshakeCheck::Incomplete && at < stream.size()) {
    auto piece = next_read();
    const std::size_t used = handshake.take(piece);
    if (used > piece.size()) std::abort();
    at -= piece.size() - used;  // the rest of the read belongs to the edges
  }
  if (handshake.check() != core::host::IrHandshakeCheck::Accepted) return 0;
  if (handshake.missing() != 0) std::abort();

  core::host::IrEdgeStream edges;
  std::size_t fed = 0;
  std::size_t delivered = 0;
  while (at < stream.size()) {
    const auto piece = next_read();
    fed += piece.size();
    auto got = edges.feed(piece);
    if (!got) return 0;
    for (const auto& edge : *got) {
      if (edge.level > 1) std::abort();
    }
    delivered += got->size();
    if (delivered * netplay::kIrEdgeWireSize + edges.buffered() != fed) std::abort();
    if (edges.buffered() >= netplay::kIrEdgeWireSize) std::abort();
  }
  return 0;
}
