// "quenby.ini" beside the sync program chooses the server it connects to. Any text must give
// overrides or none without failing, and the overrides it gives, written back as a plain
// "[sync]" section, must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "pocklet-sync/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The file is read only when it is valid UTF-8; the parser itself takes any bytes.
  (void)common::utf8::is_valid(text);
  const auto overrides = pocklet_sync::settings::parse_quenby_ini(text);
  const auto [host, port] = pocklet_sync::settings::server_address(overrides);
  if (!overrides.host && (host != pocklet_sync::kDefaultSyncHost || port != pocklet_sync::kDefaultSyncPort)) {
    std::abort();
  }
  if (overrides.host && overrides.host->find('\n') != std::string::npos) std::abort();

  std::string again = "[sync]\n";
  if (overrides.host) again += "host = " + *overrides.host + "\n";
  if (overrides.port) again += "port = " + std::to_string(*overrides.port) + "\n";
  if (pocklet_sync::settings::parse_quenby_ini(again) != overrides) std::abort();
  return 0;
}
