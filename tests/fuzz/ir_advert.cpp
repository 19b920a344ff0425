// Advert files are written by any process of the user (or anyone, where VREL2_IR_DIR names a
// shared folder): parsing arbitrary text must never fail, and an advert that parses must
// survive being written back out and read again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/host/ir_advert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto advert = core::host::parse_ir_advert(text);
  if (!advert) return 0;
  const auto again =
      core::host::parse_ir_advert(core::host::ir_advert_contents(advert->port, advert->pid, advert->name));
  if (!again || again->port != advert->port || again->pid != advert->pid ||
      again->name != core::host::sanitize_advert_name(advert->name)) {
    std::abort();
  }
  return 0;
}
