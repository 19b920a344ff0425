// The emulator's endpoint server reads each request from a client through UsbRequestReader,
// exactly as many bytes as it asks for. Any client bytes must end in whole requests or one
// clear error, and a whole request must be exactly the bytes it was made of.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/le.hpp"
#include "core/host/usb_request_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> input(data, data + size);
  core::host::UsbRequestReader reader;
  std::size_t at = 0;
  std::size_t request_start = 0;
  while (at + reader.wanted() <= input.size()) {
    const std::size_t wanted = reader.wanted();
    if (wanted == 0 || wanted > core::host::kMaxUsbRequestPayload) std::abort();
    auto taken = reader.take(std::span(input).subspan(at, wanted));
    at += wanted;
    if (!taken) {
      if (taken.error().empty()) std::abort();
      return 0;
    }
    if (!*taken) continue;
    const core::UsbRequest& request = **taken;
    if (static_cast<unsigned>(request.token) > 2 || request.payload.size() > core::host::kMaxUsbRequestPayload) {
      std::abort();
    }
    std::vector<std::uint8_t> again{request.endpoint, static_cast<std::uint8_t>(request.token)};
    common::append_le32(again, static_cast<std::uint32_t>(request.payload.size()));
    again.insert(again.end(), request.payload.begin(), request.payload.end());
    if (!std::equal(again.begin(), again.end(), input.begin() + static_cast<std::ptrdiff_t>(request_start),
                    input.begin() + static_cast<std::ptrdiff_t>(at))) {
      std::abort();
    }
    request_start = at;
  }
  return 0;
}
