// The save card's texts: the play-time and last-played tables, and names shortened by whole
// characters, both with a fixed-width measure and in the card's own font.
#include "desktop/card_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using namespace desktop;

TEST(CardText, PlayTime) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {{0, "<1m"},       {59, "<1m"},        {60, "1m"},         {3'599, "59m"},
               {3'600, "1h 00m"}, {3'660, "1h 01m"}, {36'000, "10h 00m"}, {90'061, "25h 01m"}};
  for (const auto& c : cases) EXPECT_EQ(format_play_time(c.seconds), c.text) << c.seconds;
}

TEST(CardText, LastPlayed) {
  constexpr std::uint64_t now = 1'000'000'000;
  struct Case {
    std::uint64_t last;
    const char* text;
  } cases[] = {
      {0, "just now"},
      {1'000'000'005, "just now"},  // in the future
      {now, "just now"},
      {now - 59, "just now"},
      {now - 60, "1m ago"},
      {now - 3'599, "59m ago"},
      {now - 3'600, "1h ago"},
      {now - 86'399, "23h ago"},
      {now - 86'400, "1d ago"},
      {now - 2'591'999, "29d ago"},
      {now - 2'592'000, "1mo ago"},
      {now - 31'536'000, "12mo ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_last_played(now, c.last), c.text) << c.last;
}

// Ten points per character (the ellipsis counts as one); continuation bytes are not counted.
float ten_per_char(std::string_view t) {
  float w = 0;
  for (unsigned char c : t)
    if ((c & 0xC0) != 0x80) w += 10;
  return w;
}

TEST(CardText, ElideByWholeCharacters) {
  struct Case {
    const char* text;
    float width;
    const char* shown;
  } cases[] = {
      {"Jub", 30, "Jub"},                                   // fits exactly: whole, no ellipsis
      {"Jubilee", 40, "Jub\xE2\x80\xA6"},                   // three characters and the ellipsis
      {"J\xC3\xBC\xC3\xBC\xC3\xBCx", 35, "J\xC3\xBC\xE2\x80\xA6"},  // never half a character
      {"Jubilee", 15, "\xE2\x80\xA6"},                      // even one character does not fit
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(elide_to_width(c.text, c.width, ten_per_char), c.shown) << c.text;
}

TEST(CardText, ElideInTheToolkitsFont) {
  ImGuiContext* context = ImGui::CreateContext();
  ImFont* font = ImGui::GetIO().Fonts->AddFontDefault();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  const std::string long_name(80, 'W');
  const std::string shown = elide_to_width(long_name, font, 15.5f, 172);
  ASSERT_GT(shown.size(), 3u);
  EXPECT_EQ(shown.substr(shown.size() - 3), "\xE2\x80\xA6");
  EXPECT_LE(font->CalcTextSizeA(15.5f, FLT_MAX, 0, shown.c_str()).x, 172);
  // One character more would not fit.
  const std::string one_more = long_name.substr(0, shown.size() - 3 + 1) + "\xE2\x80\xA6";
  EXPECT_GT(font->CalcTextSizeA(15.5f, FLT_MAX, 0, one_more.c_str()).x, 172);
  EXPECT_EQ(elide_to_width("Jub", font, 15.5f, 172), "Jub");
  ImGui::DestroyContext(context);
}

}  // namespace
