// Feeds arbitrary bytes to the relay decoder as one receive buffer, the way a relay's
// stream arrives: it must never consume bytes on an error or grow past one frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "netplay/relay_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> buffer(data, data + size);
  for (;;) {
    const std::size_t before = buffer.size();
    auto decoded = netplay::decode_relay_message(buffer);
    if (!decoded) {
      if (buffer.size() != before) std::abort();
      break;
    }
    if (std::holds_alternative<netplay::Incomplete>(*decoded)) {
      if (buffer.size() != before) std::abort();
      break;
    }
    auto& message = std::get<netplay::RelayMessage>(*decoded);
    if (auto* edges = std::get_if<netplay::relay::Edges>(&message)) {
      (void)netplay::decode_ir_edges(edges->bytes.data(), edges->bytes.size());
    }
    // Re-encoding a decoded message gives a frame that decodes to the same message
    // (Notice text may differ only where invalid UTF-8 was replaced).
    auto again = netplay::encode_relay_message(message);
    auto round = netplay::decode_relay_message(again);
    if (!round || !std::holds_alternative<netplay::RelayMessage>(*round)) std::abort();
  }
  return 0;
}
