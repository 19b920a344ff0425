#pragma once
// The sync server's wire format: every packet in either direction is one frame of an 8-byte
// header (packet id, total frame length including the header; both 32-bit little-endian)
// followed by the payload. The formats are fixed by the server.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pocklet_sync::transport {

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::uint32_t kMinFrameTotal = 8;
// Frames above this total are refused in both directions.
inline constexpr std::uint32_t kMaxFrameTotal = 8200;
// The character record carried by the upload and download packets.
inline constexpr std::size_t kRecordSize = 4904;

namespace packet_id {
inline constexpr std::uint32_t kHello = 0x00060000;
inline constexpr std::uint32_t kHelloReply = 0x00060001;
inline constexpr std::uint32_t kLogin = 0x00010000;
inline constexpr std::uint32_t kLoginReply = 0x00010001;
inline constexpr std::uint32_t kUpload = 0x00040000;
inline constexpr std::uint32_t kUploadReply = 0x00040001;
inline constexpr std::uint32_t kDownload = 0x00050000;
inline constexpr std::uint32_t kDownloadReply = 0x00050001;
inline constexpr std::uint32_t kServerNotice = 0x00030000;
}  // namespace packet_id

// Smallest totals of the replies whose payload the client reads.
inline constexpr std::uint32_t kMinResultReplyTotal = 16;
inline constexpr std::uint32_t kMinDownloadReplyTotal = 4924;
// The record sits at payload bytes 12..4915 of a download reply.
inline constexpr std::size_t kDownloadRecordOffset = 12;

// Packets the client sends. Each is built whole in memory before it is sent.
struct ClientPacket {
  struct Hello {};
  // The name field carries at most the first 16 bytes of the user name; an 11-byte SHA-1
  // prefix over the whole user name followed by the password proves the password, which
  // itself never leaves the program.
  struct Login {
    std::string_view user_name;
    std::string_view password;
  };
  struct Upload {
    std::span<const std::uint8_t, kRecordSize> record;
  };
  struct Download {};
  std::variant<Hello, Login, Upload, Download> kind;
};

// Packets the client recognises from the server.
struct ServerPacket {
  struct HelloReply {
    bool operator==(const HelloReply&) const = default;
  };
  struct LoginReply {
    std::int32_t result = 0;
    bool operator==(const LoginReply&) const = default;
  };
  struct UploadReply {
    std::uint32_t result = 0;
    bool operator==(const UploadReply&) const = default;
  };
  struct DownloadReply {
    std::vector<std::uint8_t> record;  // exactly kRecordSize bytes
    bool operator==(const DownloadReply&) const = default;
  };
  struct ServerNotice {
    bool operator==(const ServerNotice&) const = default;
  };
  struct Unknown {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> payload;
    bool operator==(const Unknown&) const = default;
  };
  using Kind = std::variant<HelloReply, LoginReply, UploadReply, DownloadReply, ServerNotice, Unknown>;
  Kind kind;
  bool operator==(const ServerPacket&) const = default;
};

// A frame that breaks the framing rules; the connection cannot continue after it.
struct TransportError {
  enum class Kind : std::uint8_t { PacketLengthInvalid, PayloadTooShort };
  Kind kind;
  std::uint32_t total = 0;  // the offending total, for PacketLengthInvalid
  bool operator==(const TransportError&) const = default;
};
// "packet length invalid: {total}" or "payload too short for packet type".
std::string transport_error_text(const TransportError& error);

enum class EncodeError : std::uint8_t { PayloadTooLarge };
// "payload too large".
std::string_view encode_error_text(EncodeError error);

// One frame: the header and the payload. Fails when the total would exceed kMaxFrameTotal.
std::expected<std::vector<std::uint8_t>, EncodeError> encode_frame(std::uint32_t id,
                                                                   std::span<const std::uint8_t> payload);
// The frame of a client packet. The four client packets are of fixed size and never fail.
std::expected<std::vector<std::uint8_t>, EncodeError> encode(const ClientPacket& packet);

// The packet's kind for the log ("LOGIN", "DOWNLOAD_REPLY", ...); never its contents.
std::string_view packet_kind_name(const ClientPacket& packet);
std::string_view packet_kind_name(const ServerPacket& packet);

// The 20-byte SHA-1 digest of `user_name` followed directly by `password`.
std::array<std::uint8_t, 20> login_digest(std::string_view user_name, std::string_view password);

// Decodes one complete frame's payload by its id. Fails with PayloadTooShort for a login or
// upload reply below 16 bytes in total or a download reply below 4924.
std::expected<ServerPacket, TransportError> decode_packet(std::uint32_t id, std::span<const std::uint8_t> payload);

// The connection's receive buffer: bytes that arrived but do not yet form a whole frame.
class FrameDecoder {
 public:
  FrameDecoder();

  void append(std::span<const std::uint8_t> bytes);
  // The next complete packet, nullopt when the buffer holds no whole frame yet, or the
  // framing error. After an error the decoder must not be used further.
  std::expected<std::optional<ServerPacket>, TransportError> next();
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // consumed bytes at the front, dropped when the buffer compacts
};

}  // namespace pocklet_sync::transport
