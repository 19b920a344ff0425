// The sync server's frames as they arrive from the network: any bytes, in any split.
// Decoding must never crash, must give the same packets (and the same failure) whether the
// bytes arrive whole or in pieces, and must hand out download records of exactly 4904 bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "pocklet-sync/transport_packet.hpp"

namespace {

using pocklet_sync::transport::FrameDecoder;
using pocklet_sync::transport::ServerPacket;

struct Outcome {
  std::vector<ServerPacket> packets;
  std::string error;
};

// Feeds the pieces in order; stops at the first framing failure, as the connection does.
Outcome decode(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> cuts) {
  Outcome out;
  FrameDecoder decoder;
  std::size_t at = 0;
  std::size_t cut = 0;
  while (at < bytes.size()) {
    std::size_t piece = bytes.size() - at;
    if (cut < cuts.size()) piece = std::min<std::size_t>(piece, static_cast<std::size_t>(cuts[cut++]) * 37 + 1);
    decoder.append(bytes.subspan(at, piece));
    at += piece;
    for (;;) {
      auto next = decoder.next();
      if (!next) {
        out.error = pocklet_sync::transport::transport_error_text(next.error());
        return out;
      }
      if (!*next) break;
      if (const auto* download = std::get_if<ServerPacket::DownloadReply>(&(*next)->kind)) {
        if (download->record.size() != pocklet_sync::transport::kRecordSize) std::abort();
      }
      out.packets.push_back(std::move(**next));
    }
    if (decoder.buffered() > bytes.size()) std::abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says how many of the following bytes describe the split.
  const std::size_t cut_count = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::span<const std::uint8_t> cuts(data + 1, cut_count);
  const std::span<const std::uint8_t> bytes(data + 1 + cut_count, size - 1 - cut_count);

  const Outcome whole = decode(bytes, {});
  const Outcome pieces = decode(bytes, cuts);
  if (whole.error != pieces.error || whole.packets != pieces.packets) std::abort();
  return 0;
}
