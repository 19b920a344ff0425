// Manifests as the update service (or a damaged installed.json) hands them over: any bytes.
// Reading must never crash; every failure names a line and column; a manifest that reads
// has only safe entry paths, and writing it and reading it back gives the same manifest
// and the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update-client/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace update_client;
  auto parsed = parse_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) {
    if (parsed.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  for (const Entry& e : parsed->entries) {
    if (!entry_path_is_safe(e.path)) std::abort();
  }
  auto written = write_manifest_json(*parsed);
  if (!written) std::abort();  // the reader took only valid UTF-8
  auto again = parse_manifest(*written);
  if (!again || !(*again == *parsed)) std::abort();
  auto rewritten = write_manifest_json(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  (void)compute_version_hash(*parsed);
  return 0;
}
