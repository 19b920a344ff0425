/*
 * Turns account texts into request bytes and reply bytes back into a result, with no I/O. A
 * request is encoded field by field and then wrapped by frame_payload; a reply reaches
 * decode_account_reply with its frame header already removed.
 */
#include "game-launcher/account_request.hpp"

#include "common/utf8.hpp"

namespace game_launcher {

namespace {

void append_le64(AccountBytes& buffer, std::uint64_t value) {
  // Lowest byte first: 258 becomes 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) buffer.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::size_t encoded_size(std::initializer_list<std::string_view> texts) {
  std::size_t size = 0;
  // "bob" and "secret" need 8 + 3 + 8 + 6 = 25 bytes.
  for (auto text : texts) size += 8 + text.size();
  return size;
}

}  // namespace

void encode_string(AccountBytes& buffer, std::string_view text) {
  append_le64(buffer, text.size());
  buffer.insert(buffer.end(), text.begin(), text.end());
}

AccountBytes encode_create_account(std::string_view username, std::string_view password) {
  AccountBytes buffer;
  buffer.reserve(encoded_size({username, password}));
  encode_string(buffer, username);
  encode_string(buffer, password);
  return buffer;
}

AccountBytes encode_change_password(std::string_view username, std::string_view old_password,
                                    std::string_view new_password) {
  AccountBytes buffer;
  buffer.reserve(encoded_size({username, old_password, new_password}));
  encode_string(buffer, username);
  encode_string(buffer, old_password);
  encode_string(buffer, new_password);
  return buffer;
}

std::optional<AccountResult> decode_account_reply(const AccountBytes& payload) {
  // Flag and length take 9 bytes, so an empty message is valid.
  if (payload.size() < 1 + 8) return std::nullopt;
  const std::uint8_t flag = payload[0];
  if (flag > 1) return std::nullopt;
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length |= std::uint64_t{payload[1 + i]} << (8 * i);
  const std::size_t remaining = payload.size() - 9;
  // Compared with what remains, since adding 9 to a huge length could wrap round.
  if (length > remaining) return std::nullopt;
  std::string message(reinterpret_cast<const char*>(payload.data() + 9), static_cast<std::size_t>(length));
  if (!common::utf8::is_valid(message)) return std::nullopt;
  return AccountResult{flag == 1, std::move(message)};
}

AccountBytes frame_payload(const AccountBytes& payload) {
  AccountBytes frame;
  frame.reserve(4 + payload.size());
  // The payload must stay below 4 GiB for its length to fit.
  const auto length = static_cast<std::uint32_t>(payload.size());
  // Highest byte first, unlike the text lengths inside: 25 becomes 00 00 00 19.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace game_launcher
