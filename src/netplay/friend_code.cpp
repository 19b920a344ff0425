#include "netplay/friend_code.hpp"

namespace netplay {

std::optional<FriendCode> friend_code_check(std::span<const std::uint8_t, 6> bytes) {
  FriendCode code;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (kFriendCodeAlphabet.find(static_cast<char>(bytes[i])) == std::string_view::npos) return std::nullopt;
    code.bytes[i] = bytes[i];
  }
  return code;
}

std::optional<FriendCode> friend_code_check(std::string_view text) {
  if (text.size() != 6) return std::nullopt;
  return friend_code_check(std::span<const std::uint8_t, 6>(reinterpret_cast<const std::uint8_t*>(text.data()), 6));
}

std::string friend_code_display(const FriendCode& code) { return std::string(code.bytes.begin(), code.bytes.end()); }

}  // namespace netplay
