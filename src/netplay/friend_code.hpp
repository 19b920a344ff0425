#pragma once
// Six-character codes by which the relay pairs two users. The alphabet leaves out the
// characters that are easy to misread (0, 1, I, L, O); codes are upper case only.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace netplay {

inline constexpr std::string_view kFriendCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

struct FriendCode {
  std::array<std::uint8_t, 6> bytes{};
  friend bool operator==(const FriendCode&, const FriendCode&) = default;
};

// The code, or nothing when any byte is outside the alphabet (exact byte comparison).
std::optional<FriendCode> friend_code_check(std::span<const std::uint8_t, 6> bytes);
std::optional<FriendCode> friend_code_check(std::string_view text);  // exactly six characters

// The six characters as text.
std::string friend_code_display(const FriendCode& code);

}  // namespace netplay
