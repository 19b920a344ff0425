#pragma once
// The local checks of the account forms: when the submit button is enabled, and which message
// a click shows before any request is made.

#include <optional>
#include <string_view>

namespace game_launcher {

inline constexpr std::string_view kUsernameLength = "Username must be 4-15 characters";
inline constexpr std::string_view kUsernameCharacters = "Username may contain letters, numbers, and spaces only";
inline constexpr std::string_view kUsernameLeadingSpace = "Username may not begin with a space";
inline constexpr std::string_view kUsernameTrailingSpace = "Username may not end with a space";
inline constexpr std::string_view kUsernameDoubleSpace = "Username may not contain consecutive spaces";
inline constexpr std::string_view kPasswordLength = "Password must be 4+ characters";
inline constexpr std::string_view kPasswordAscii = "Password must be ASCII";

// The first failed user-name check, in order: 4 to 15 characters (counted as Unicode scalar
// values), only ASCII letters, digits and spaces, no space first, none last, no two in a row.
std::optional<std::string_view> validate_username(std::string_view username);
// The first failed password check: at least 4 characters, then every byte ASCII.
std::optional<std::string_view> validate_password(std::string_view password);

// Whether the "Create" button is enabled.
bool create_enabled(std::string_view username, std::string_view password, std::string_view confirm, bool busy);
// Whether the "Change" button is enabled.
bool change_enabled(std::string_view username, std::string_view old_password, std::string_view new_password,
                    std::string_view confirm, bool busy);

// What a click shows instead of sending: the user-name message first, then the password's.
// The old password of the change form is never tested.
std::optional<std::string_view> create_check(std::string_view username, std::string_view password);
std::optional<std::string_view> change_check(std::string_view username, std::string_view new_password);

}  // namespace game_launcher
