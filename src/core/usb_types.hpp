#pragma once
// One transfer of the emulated USB cable as it travels between an endpoint client thread and
// the emulation thread: the host's request (endpoint, token, payload) and the device's reply.
// The wire form of both is the endpoint protocol's; these are the decoded values.

#include <cstdint>
#include <vector>

namespace core {

enum class UsbToken : std::uint8_t { Setup = 0, In = 1, Out = 2 };

struct UsbRequest {
  std::uint8_t endpoint = 0;
  UsbToken token = UsbToken::Setup;
  std::vector<std::uint8_t> payload;
};

enum class UsbReplyKind : std::uint8_t { Ack = 0, Nak = 1, Stall = 2, Data = 3, Detached = 4 };

struct UsbReply {
  UsbReplyKind kind = UsbReplyKind::Ack;
  std::vector<std::uint8_t> data;  // Data only: one packet of device data

  static UsbReply of(UsbReplyKind k) { return {k, {}}; }
  static UsbReply packet(std::vector<std::uint8_t> bytes) { return {UsbReplyKind::Data, std::move(bytes)}; }
  friend bool operator==(const UsbReply&, const UsbReply&) = default;
};

}  // namespace core
