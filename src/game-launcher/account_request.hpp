#pragma once
// The account service's wire format: one length-prefixed frame each way, payload fields with
// no tags. A text is an 8-byte little-endian byte length and its UTF-8 bytes; a flag is one
// byte, 0 or 1. Requests carry the texts exactly as typed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace game_launcher {

using AccountBytes = std::vector<std::uint8_t>;

// What a request thread hands to its form: the service's verdict and message, or
// (false, "The server did not answer in time") when it was too slow, or
// (false, "Connection failed") for every other failure on the way.
struct AccountResult {
  bool ok = false;
  std::string message;
  bool operator==(const AccountResult&) const = default;
};

inline constexpr std::string_view kConnectionFailed = "Connection failed";
inline constexpr std::string_view kServerTooSlow = "The server did not answer in time";

// Appends one text field: its byte length (8 bytes little-endian), then its bytes.
void encode_string(AccountBytes& buffer, std::string_view text);

// The request payloads, reserved to their exact size: username, password; username, old
// password, new password.
AccountBytes encode_create_account(std::string_view username, std::string_view password);
AccountBytes encode_change_password(std::string_view username, std::string_view old_password,
                                    std::string_view new_password);

// The reply payload (ok flag, message) from its start; bytes after the message are ignored.
// Nothing for a payload too short for its fields, a flag other than 0 or 1, a message length
// beyond the payload's end (never allocated first) or a message that is not UTF-8.
std::optional<AccountResult> decode_account_reply(const AccountBytes& payload);

// The frame around a payload: its length as 4 bytes big-endian, then the payload.
AccountBytes frame_payload(const AccountBytes& payload);

}  // namespace game_launcher
