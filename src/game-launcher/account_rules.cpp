#include "game-launcher/account_rules.hpp"

#include <algorithm>
#include <cstddef>

#include "common/utf8.hpp"

namespace game_launcher {

namespace {

// Characters as Unicode scalar values; a byte of an invalid sequence counts as one.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const auto decoded = common::utf8::decode(text);
    text.remove_prefix(decoded ? decoded->length : 1);
    ++count;
  }
  return count;
}

bool allowed_in_username(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
}

}  // namespace

std::optional<std::string_view> validate_username(std::string_view username) {
  const std::size_t count = character_count(username);
  if (count < 4 || count > 15) return kUsernameLength;
  if (!std::ranges::all_of(username, allowed_in_username)) return kUsernameCharacters;
  if (username.front() == ' ') return kUsernameLeadingSpace;
  if (username.back() == ' ') return kUsernameTrailingSpace;
  if (username.find("  ") != std::string_view::npos) return kUsernameDoubleSpace;
  return std::nullopt;
}

std::optional<std::string_view> validate_password(std::string_view password) {
  if (character_count(password) < 4) return kPasswordLength;
  if (!std::ranges::all_of(password, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return kPasswordAscii;
  }
  return std::nullopt;
}

bool create_enabled(std::string_view username, std::string_view password, std::string_view confirm, bool busy) {
  return !username.empty() && !password.empty() && password == confirm && !busy;
}

bool change_enabled(std::string_view username, std::string_view old_password, std::string_view new_password,
                    std::string_view confirm, bool busy) {
  return !username.empty() && !old_password.empty() && !new_password.empty() && new_password == confirm && !busy;
}

std::optional<std::string_view> create_check(std::string_view username, std::string_view password) {
  if (auto message = validate_username(username)) return message;
  return validate_password(password);
}

std::optional<std::string_view> change_check(std::string_view username, std::string_view new_password) {
  if (auto message = validate_username(username)) return message;
  return validate_password(new_password);
}

}  // namespace game_launcher
