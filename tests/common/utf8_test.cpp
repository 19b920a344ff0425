// UTF-8 decoding at the edges of well-formedness: every lead byte class, the second-byte
// ranges that exclude overlong forms, surrogates and values past U+10FFFF, truncation and
// stray continuation bytes; then the two replacement rules and white-space trimming.
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using common::utf8::Replacement;

constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

struct SequenceCase {
  std::string name;
  std::string bytes;
  std::optional<char32_t> code;  // the code point of the leading sequence when well-formed
  std::size_t subpart;           // maximal subpart of the leading bytes
};

const std::vector<SequenceCase>& sequence_cases() {
  static const std::vector<SequenceCase> cases{
      {"nul", std::string(1, '\0'), U'\0', 1},
      {"ascii", "A", U'A', 1},
      {"last one-byte", "\x7F", 0x7F, 1},
      {"first two-byte", "\xC2\x80", 0x80, 2},
      {"last two-byte", "\xDF\xBF", 0x7FF, 2},
      {"first three-byte", "\xE0\xA0\x80", 0x800, 3},
      {"before surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
      {"after surrogates", "\xEE\x80\x80", 0xE000, 3},
      {"last BMP", "\xEF\xBF\xBF", 0xFFFF, 3},
      {"first four-byte", "\xF0\x90\x80\x80", 0x10000, 4},
      {"last code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"only the first sequence counts", "\xC3\xA9\xFF", 0xE9, 2},
      {"overlong C0", "\xC0\x80", std::nullopt, 1},
      {"overlong C1", "\xC1\xBF", std::nullopt, 1},
      {"overlong three-byte", "\xE0\x9F\xBF", std::nullopt, 1},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", std::nullopt, 1},
      {"first surrogate", "\xED\xA0\x80", std::nullopt, 1},
      {"last surrogate", "\xED\xBF\xBF", std::nullopt, 1},
      {"past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, 1},
      {"lead F5", "\xF5\x80\x80\x80", std::nullopt, 1},
      {"lead F8", "\xF8\x88\x80\x80\x80", std::nullopt, 1},
      {"lead FF", "\xFF", std::nullopt, 1},
      {"stray continuation", "\x80", std::nullopt, 1},
      {"stray last continuation", "\xBF" "A", std::nullopt, 1},
      {"two-byte cut short", "\xC3", std::nullopt, 1},
      {"three-byte cut short", "\xE2\x82", std::nullopt, 2},
      {"four-byte cut short", "\xF0\x9F\x98", std::nullopt, 3},
      {"three-byte broken by ASCII", "\xE2\x82" "A", std::nullopt, 2},
      {"four-byte broken by a lead", "\xF0\x9F\xC3\xA9", std::nullopt, 2},
  };
  return cases;
}

TEST(Utf8Test, DecodesOneSequenceOrRejectsIt) {
  for (const auto& c : sequence_cases()) {
    SCOPED_TRACE(c.name);
    const auto decoded = common::utf8::decode(c.bytes);
    ASSERT_EQ(decoded.has_value(), c.code.has_value());
    if (decoded) {
      EXPECT_EQ(decoded->code, *c.code);
      EXPECT_EQ(decoded->length, c.subpart);
    }
    EXPECT_EQ(common::utf8::maximal_subpart(c.bytes), c.subpart);
  }
  EXPECT_FALSE(common::utf8::decode(""));
  EXPECT_EQ(common::utf8::maximal_subpart(""), 0u);
}

TEST(Utf8Test, WholeStringIsValidOnlyWhenEverySequenceIs) {
  for (const auto& c : sequence_cases()) {
    SCOPED_TRACE(c.name);
    const bool valid = c.code && c.subpart == c.bytes.size();
    EXPECT_EQ(common::utf8::is_valid(c.bytes), valid);
    // Valid text before the sequence does not change the verdict.
    EXPECT_EQ(common::utf8::is_valid("ok \xC3\xA9 " + c.bytes), valid);
  }
  EXPECT_TRUE(common::utf8::is_valid(""));
  EXPECT_FALSE(common::utf8::is_valid("caf\xC3\xA9\xC3"));
}

TEST(Utf8Test, LossyTextReplacesInvalidSequencesByEitherRule) {
  const std::string ffd(kFFFD);
  struct Case {
    std::string bytes;
    std::string maximal_subpart;
    std::string each_byte;
  };
  const std::vector<Case> cases{
      {"", "", ""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"ok\xFF\xE2\x82!\xC3\xA9", "ok" + ffd + ffd + "!\xC3\xA9", "ok" + ffd + ffd + ffd + "!\xC3\xA9"},
      {"\xF0\x9F\x98", ffd, ffd + ffd + ffd},
      {"\xED\xA0\x80", ffd + ffd + ffd, ffd + ffd + ffd},  // a surrogate has no valid prefix past ED
      {"\xC0\xAF", ffd + ffd, ffd + ffd},
      {"\xF4\x90\x80\x80" "a", ffd + ffd + ffd + ffd + "a", ffd + ffd + ffd + ffd + "a"},
      {"\x80\x80", ffd + ffd, ffd + ffd},
      {"emu:/t/\xFF.sock", "emu:/t/" + ffd + ".sock", "emu:/t/" + ffd + ".sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string lossy = common::utf8::to_text_lossy(c.bytes);
    EXPECT_EQ(lossy, c.maximal_subpart);
    EXPECT_EQ(common::utf8::to_text_lossy(c.bytes, Replacement::EachByte), c.each_byte);
    EXPECT_TRUE(common::utf8::is_valid(lossy));
  }
}

TEST(Utf8Test, TrimsUnicodeWhiteSpaceButNeverInvalidBytes) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const std::vector<Case> cases{
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  on  ", "on"},
      {"\xC2\x85\xC2\xA0on\xE3\x80\x80", "on"},                      // U+0085, U+00A0 ... U+3000
      {"\xE1\x9A\x80\xE2\x80\x8A" "a b\xE2\x80\xA8\xE2\x80\xA9", "a b"},  // U+1680, U+200A, U+2028/9
      {"\xE2\x80\xAF" "x\xE2\x81\x9F", "x"},                          // U+202F, U+205F
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},                          // U+200B is no white space
      {"\xEF\xBB\xBF" "x", "\xEF\xBB\xBF" "x"},                          // nor is a byte-order mark
      {" \xFF ", "\xFF"},
      {" \xE3\x80", "\xE3\x80"},
      {"\x80 x", "\x80 x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(common::utf8::trim_white_space(c.text), c.trimmed);
  }
  for (char32_t code : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680},
                        char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028}, char32_t{0x2029}, char32_t{0x202F},
                        char32_t{0x205F}, char32_t{0x3000}}) {
    EXPECT_TRUE(common::utf8::is_white_space(code)) << static_cast<std::uint32_t>(code);
  }
  for (char32_t code : {char32_t{0x08}, char32_t{0x0E}, char32_t{0x1F}, U'x', char32_t{0x84}, char32_t{0x1FFF},
                        char32_t{0x200B}, char32_t{0xFEFF}}) {
    EXPECT_FALSE(common::utf8::is_white_space(code)) << static_cast<std::uint32_t>(code);
  }
}

}  // namespace
