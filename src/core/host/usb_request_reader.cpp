/*
 * Cuts a client's byte stream into requests in three stages. The caller reads as many bytes as
 * wanted() names and hands them to take(), which files them in request_ and moves stage_ on, so
 * the two are called in turn.
 */
#include "core/host/usb_request_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/le.hpp"

namespace core::host {

std::size_t UsbRequestReader::wanted() const {
  switch (stage_) {
    case Stage::Head: return 2;
    case Stage::Length: return 4;
    case Stage::Payload: return request_.payload.size();
  }
  return 2;
}

std::expected<std::optional<UsbRequest>, std::string> UsbRequestReader::take(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != wanted()) return std::unexpected(fmt::format("expected {} bytes, got {}", wanted(), bytes.size()));
  // Leaves an empty request behind, so the next one starts without the old payload.
  const auto finish = [&]() -> std::optional<UsbRequest> {
    stage_ = Stage::Head;
    return std::exchange(request_, UsbRequest{});
  };
  switch (stage_) {
    case Stage::Head:
      if (bytes[1] > 2) return std::unexpected(fmt::format("invalid USB token byte {}", bytes[1]));
      request_.endpoint = bytes[0];
      request_.token = static_cast<UsbToken>(bytes[1]);
      stage_ = Stage::Length;
      return std::nullopt;
    case Stage::Length: {
      const std::uint32_t length = common::load_le32(bytes.data());
      if (length > kMaxUsbRequestPayload) {
        return std::unexpected(
            fmt::format("USB request of {} payload bytes is over the limit of {}", length, kMaxUsbRequestPayload));
      }
      // A request without payload is complete here; going on to the Payload stage would make
      // wanted() return 0.
      if (length == 0) return finish();
      request_.payload.resize(length);
      stage_ = Stage::Payload;
      return std::nullopt;
    }
    case Stage::Payload:
      std::copy(bytes.begin(), bytes.end(), request_.payload.begin());
      return finish();
  }
  return std::nullopt;
}

}  // namespace core::host
