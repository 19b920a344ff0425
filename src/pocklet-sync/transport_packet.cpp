#include "pocklet-sync/transport_packet.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include "common/le.hpp"

namespace pocklet_sync::transport {
namespace {

constexpr std::size_t kLoginNameField = 16;
constexpr std::size_t kLoginDigestPrefix = 11;
constexpr std::uint8_t kLoginMarker = 0xFF;
// The hello payload: the 32-bit value 0x01000080.
constexpr std::uint32_t kHelloValue = 0x01000080;

std::vector<std::uint8_t> login_payload(std::string_view user_name, std::string_view password) {
  std::vector<std::uint8_t> payload(32, 0);
  const std::size_t name_bytes = std::min(user_name.size(), kLoginNameField);
  std::memcpy(payload.data(), user_name.data(), name_bytes);
  payload[kLoginNameField] = kLoginMarker;
  const auto digest = login_digest(user_name, password);
  std::memcpy(payload.data() + kLoginNameField + 1, digest.data(), kLoginDigestPrefix);
  // The last four bytes stay zero.
  return payload;
}

}  // namespace

std::string transport_error_text(const TransportError& error) {
  switch (error.kind) {
    case TransportError::Kind::PacketLengthInvalid:
      return fmt::format("packet length invalid: {}", error.total);
    case TransportError::Kind::PayloadTooShort:
      return "payload too short for packet type";
  }
  return "transport error";
}

std::string_view encode_error_text(EncodeError) { return "payload too large"; }

std::expected<std::vector<std::uint8_t>, EncodeError> encode_frame(std::uint32_t id,
                                                                   std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxFrameTotal - kHeaderSize) return std::unexpected(EncodeError::PayloadTooLarge);
  std::vector<std::uint8_t> frame;
  frame.reserve(kHeaderSize + payload.size());
  common::append_le32(frame, id);
  common::append_le32(frame, static_cast<std::uint32_t>(kHeaderSize + payload.size()));
  common::append_bytes(frame, payload);
  return frame;
}

std::expected<std::vector<std::uint8_t>, EncodeError> encode(const ClientPacket& packet) {
  return std::visit(
      [](const auto& p) -> std::expected<std::vector<std::uint8_t>, EncodeError> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ClientPacket::Hello>) {
          std::vector<std::uint8_t> payload;
          common::append_le32(payload, kHelloValue);
          return encode_frame(packet_id::kHello, payload);
        } else if constexpr (std::is_same_v<P, ClientPacket::Login>) {
          return encode_frame(packet_id::kLogin, login_payload(p.user_name, p.password));
        } else if constexpr (std::is_same_v<P, ClientPacket::Upload>) {
          return encode_frame(packet_id::kUpload, p.record);
        } else {
          const std::uint8_t zero[4] = {0, 0, 0, 0};
          return encode_frame(packet_id::kDownload, zero);
        }
      },
      packet.kind);
}

std::array<std::uint8_t, 20> login_digest(std::string_view user_name, std::string_view password) {
  std::array<std::uint8_t, 20> digest{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int length = 0;
  // SHA-1 over in-memory bytes fails only when the library cannot allocate; the digest then
  // stays zero and the server refuses the login, which the user sees as a failed sign-in.
  if (context && EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) == 1 &&
      EVP_DigestUpdate(context.get(), user_name.data(), user_name.size()) == 1 &&
      EVP_DigestUpdate(context.get(), password.data(), password.size()) == 1) {
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  }
  return digest;
}

std::expected<ServerPacket, TransportError> decode_packet(std::uint32_t id, std::span<const std::uint8_t> payload) {
  const std::size_t total = kHeaderSize + payload.size();
  const auto too_short = std::unexpected(TransportError{TransportError::Kind::PayloadTooShort, 0});
  switch (id) {
    case packet_id::kHelloReply:
      return ServerPacket{ServerPacket::HelloReply{}};
    case packet_id::kLoginReply:
      if (total < kMinResultReplyTotal) return too_short;
      return ServerPacket{ServerPacket::LoginReply{static_cast<std::int32_t>(common::load_le32(payload.data()))}};
    case packet_id::kUploadReply:
      if (total < kMinResultReplyTotal) return too_short;
      return ServerPacket{ServerPacket::UploadReply{common::load_le32(payload.data())}};
    case packet_id::kDownloadReply: {
      if (total < kMinDownloadReplyTotal) return too_short;
      const auto record = payload.subspan(kDownloadRecordOffset, kRecordSize);
      return ServerPacket{ServerPacket::DownloadReply{{record.begin(), record.end()}}};
    }
    case packet_id::kServerNotice:
      return ServerPacket{ServerPacket::ServerNotice{}};
    default:
      return ServerPacket{ServerPacket::Unknown{id, {payload.begin(), payload.end()}}};
  }
}

std::string_view packet_kind_name(const ClientPacket& packet) {
  static constexpr std::string_view kNames[] = {"HELLO", "LOGIN", "UPLOAD", "DOWNLOAD"};
  return kNames[packet.kind.index()];
}

std::string_view packet_kind_name(const ServerPacket& packet) {
  static constexpr std::string_view kNames[] = {"HELLO_REPLY",    "LOGIN_REPLY",   "UPLOAD_REPLY",
                                                "DOWNLOAD_REPLY", "SERVER_NOTICE", "UNKNOWN"};
  return kNames[packet.kind.index()];
}

FrameDecoder::FrameDecoder() { buffer_.reserve(4096); }

void FrameDecoder::append(std::span<const std::uint8_t> bytes) {
  // Drop consumed bytes before growing, so the buffer never holds more than one frame's
  // worth of old data.
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<ServerPacket>, TransportError> FrameDecoder::next() {
  const std::size_t available = buffer_.size() - start_;
  if (available < kHeaderSize) return std::nullopt;
  const std::uint8_t* head = buffer_.data() + start_;
  const std::uint32_t total = common::load_le32(head + 4);
  if (total < kMinFrameTotal || total > kMaxFrameTotal) {
    return std::unexpected(TransportError{TransportError::Kind::PacketLengthInvalid, total});
  }
  if (available < total) return std::nullopt;
  const std::uint32_t id = common::load_le32(head);
  auto packet = decode_packet(id, {head + kHeaderSize, total - kHeaderSize});
  start_ += total;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  if (!packet) return std::unexpected(packet.error());
  return std::optional<ServerPacket>(std::move(*packet));
}

}  // namespace pocklet_sync::transport
