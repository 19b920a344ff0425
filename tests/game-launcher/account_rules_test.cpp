// The account forms' local checks and enable rules, as tables of cases.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "game-launcher/account_rules.hpp"

namespace {

using namespace game_launcher;

TEST(AccountRules, UsernameChecksRunInOrderAndCountCharacters) {
  struct Case {
    const char* username;
    std::optional<std::string_view> message;
  };
  const Case cases[] = {
      {"abc", kUsernameLength},
      {"abcdefghijklmnop", kUsernameLength},  // sixteen
      {"abcd", std::nullopt},
      {"abcdefghijklmno", std::nullopt},  // fifteen
      {"", kUsernameLength},
      {"Ab 1 cD 2", std::nullopt},
      {" abc", kUsernameLeadingSpace},
      {"abc ", kUsernameTrailingSpace},
      {"ab_cd", kUsernameCharacters},
      {"ab_c ", kUsernameCharacters},  // characters before spaces
      {"ab  cd", kUsernameDoubleSpace},
      {"ab\tcd", kUsernameCharacters},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", kUsernameCharacters},  // four accented letters, eight bytes
      {"\xc3\xa9\xc3\xa9\xc3\xa9", kUsernameLength},              // three accented letters, six bytes
      {"abcdefghijklmn\xc3\xa9", kUsernameCharacters},            // fifteen characters, sixteen bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.username);
    EXPECT_EQ(validate_username(c.username), c.message);
  }
}

TEST(AccountRules, PasswordChecksCountCharactersThenBytes) {
  struct Case {
    const char* password;
    std::optional<std::string_view> message;
  };
  const Case cases[] = {
      {"abc", kPasswordLength},
      {"ab\xc3\xa9", kPasswordLength},  // three characters, one not ASCII: the length message
      {"abcd", std::nullopt},
      {"a b!", std::nullopt},
      {"abc\xc3\xa9", kPasswordAscii},
      {"", kPasswordLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(validate_password(c.password), c.message);
  }
}

TEST(AccountRules, ClickShowsTheUsernameMessageFirstAndNeverTestsTheOldPassword) {
  EXPECT_EQ(create_check("ab", "x"), kUsernameLength);
  EXPECT_EQ(create_check("abcd", "x"), kPasswordLength);
  EXPECT_EQ(create_check("abcd", "secret"), std::nullopt);
  EXPECT_EQ(change_check("ab_c", "x"), kUsernameCharacters);
  EXPECT_EQ(change_check("abcd", "x"), kPasswordLength);
  EXPECT_EQ(change_check("abcd", "secret"), std::nullopt);
}

TEST(AccountRules, ButtonsAreEnabledOnlyWithEveryFieldAndAMatchingConfirmation) {
  EXPECT_TRUE(create_enabled("user", "pw", "pw", false));
  EXPECT_FALSE(create_enabled("", "pw", "pw", false));
  EXPECT_FALSE(create_enabled("user", "", "", false));
  EXPECT_FALSE(create_enabled("user", "pw", "pW", false));
  EXPECT_FALSE(create_enabled("user", "pw", "pw", true));

  EXPECT_TRUE(change_enabled("user", "o", "new", "new", false));  // a one-character old password passes
  EXPECT_FALSE(change_enabled("user", "", "new", "new", false));
  EXPECT_FALSE(change_enabled("", "old", "new", "new", false));
  EXPECT_FALSE(change_enabled("user", "old", "", "", false));
  EXPECT_FALSE(change_enabled("user", "old", "new", "new ", false));
  EXPECT_FALSE(change_enabled("user", "old", "new", "new", true));
}

}  // namespace
