// The reader of an emulator's "*.port" endpoint file, which clients, the device helper and the
// emulator's own sweep share. Anyone able to write into the endpoint folder chooses the text;
// the reader must give a port in range or none, and the port it gives must be one the text
// spells out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libpocklet/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // libpocklet reads at most 63 bytes of the file.
  const std::string head = text.substr(0, 63);
  const unsigned client = pocklet_parse_port_text(head.data(), head.size());
  if (client > 65535) std::abort();
  if (client != 0) {
    if (head.find(std::to_string(client)) == std::string::npos) std::abort();
    const std::string plain = std::to_string(client);
    if (pocklet_parse_port_text(plain.data(), plain.size()) != client) std::abort();
  }
  return 0;
}
