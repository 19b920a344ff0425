// Fonts and text of the GUI layer, checked on the CPU-side atlas (no window needed).
#include "platform/gui/fonts.hpp"
#include "platform/gui/text.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

namespace platform::gui {
namespace {

class TextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = ImGui::CreateContext();
    fonts_ = std::make_unique<FontSet>(*ImGui::GetIO().Fonts,
                                       FontRequest{suite_font_faces(),
                                                   {{"display", {"nunito", "inter", "symbols"}},
                                                    {"body", {"inter", "symbols"}},
                                                    {"mono", {"jetbrains_mono", "inter", "symbols"}}},
                                                   {8.0f, 11.0f, 14.0f},
                                                   1.2f});
  }
  void TearDown() override { ImGui::DestroyContext(context_); }
  ImGuiContext* context_ = nullptr;
  std::unique_ptr<FontSet> fonts_;
};

TEST_F(TextTest, EveryFamilyHasTheSymbolsTheWindowsUse) {
  // Play triangle, ellipsis, middle dot, em dash: missing ones would draw as '?'.
  for (const char* family : {"display", "body", "mono"}) {
    const ImFont* font = fonts_->font(family, 11.0f);
    for (ImWchar c : {ImWchar{0x25B6}, ImWchar{0x2026}, ImWchar{0x00B7}, ImWchar{0x2014}, ImWchar{'A'}}) {
      const ImFontGlyph* glyph = font->FindGlyphNoFallback(c);
      ASSERT_NE(glyph, nullptr) << family << " lacks U+" << std::hex << c;
    }
  }
}

TEST_F(TextTest, SizesAreInPointsAndSpacingWidensEveryGap) {
  const RichText plain{"READY", "display", 8.0f, 0.0f};
  RichText spaced = plain;
  spaced.spacing = 0.5f;
  const ImVec2 a = measure_text(*fonts_, plain);
  const ImVec2 b = measure_text(*fonts_, spaced);
  EXPECT_NEAR(b.x - a.x, 4 * 0.5f, 1e-3);  // four gaps between five letters
  EXPECT_NEAR(a.y, 8.0f, 0.01f);           // line height in points, not pixels
  // A size between two rasterised sizes takes the next larger one, scaled down.
  const RichText between{"READY", "display", 10.0f, 0.0f};
  EXPECT_NEAR(measure_text(*fonts_, between).y, 10.0f, 0.01f);
  EXPECT_NE(fonts_->font("display", 10.0f), fonts_->font("display", 8.0f));
}

TEST_F(TextTest, FaceOrderDecidesWhichFaceDrawsAGlyph) {
  // Monospace digits all advance alike; the proportional display face's do not.
  const ImFont* mono = fonts_->font("mono", 11.0f);
  const ImFont* display = fonts_->font("display", 11.0f);
  EXPECT_FLOAT_EQ(mono->GetCharAdvance('1'), mono->GetCharAdvance('W'));
  EXPECT_NE(display->GetCharAdvance('i'), display->GetCharAdvance('W'));
}

TEST_F(TextTest, WrapBreaksAtBlanksAndLineFeeds) {
  RichText text{"Timeout while connecting to server.\nCheck your internet connection and try again.", "body", 11.0f};
  const auto wide = wrap_lines(*fonts_, text, 1000.0f);
  EXPECT_EQ(wide, (std::vector<std::string>{"Timeout while connecting to server.",
                                            "Check your internet connection and try again."}));
  const auto narrow = wrap_lines(*fonts_, text, 120.0f);
  EXPECT_GT(narrow.size(), 2u);
  for (const auto& line : narrow) {
    RichText probe = text;
    probe.text = line;
    if (line.find(' ') != std::string::npos) {
      EXPECT_LE(measure_text(*fonts_, probe).x, 120.0f) << line;
    }
  }
  text.text = "a\n\nb";
  EXPECT_EQ(wrap_lines(*fonts_, text, 100.0f), (std::vector<std::string>{"a", "", "b"}));
}

// A word longer than a line (a 64-digit hash in an update error, a long file path) is broken
// between characters where it stops fitting; nothing is lost and every line fits.
TEST_F(TextTest, WrapBreaksAWordLongerThanALine) {
  const std::string hash = "9f2c4e1a7b3d5f60e8a1c2b3d4e5f60718293a4b5c6d7e8f9012a3b4c5d6e7f8";
  struct Case {
    std::string text;
    float width;
  };
  const Case cases[] = {
      {hash, 120.0f},
      {"hash mismatch for object " + hash + ": got " + hash, 228.0f},
      {"/home/quenby/" + std::string(60, 'x') + "/firmware.bin", 150.0f},
      {"\u00C4\u00D6\u00DC\u00E9\u00E8\u00EA\u00EB\u00C4\u00D6\u00DC\u00E9\u00E8\u00EA\u00EB\u00C4\u00D6\u00DC",
       40.0f},  // two-byte characters are never cut apart
      {"iiiiii", 0.0f},  // no room at all: one character a line
  };
  for (const Case& c : cases) {
    const RichText text{c.text, "body", 11.0f};
    const auto lines = wrap_lines(*fonts_, text, c.width);
    EXPECT_GT(lines.size(), 1u) << c.text;
    std::string joined;
    for (const auto& line : lines) {
      RichText probe = text;
      probe.text = line;
      const bool one_character = line.size() <= 2 && !line.empty();
      if (!one_character) {
        EXPECT_LE(measure_text(*fonts_, probe).x, c.width) << line;
      }
      EXPECT_FALSE(line.empty());
      joined += line;
    }
    std::string unspaced = c.text;
    std::erase(unspaced, ' ');
    std::erase(joined, ' ');
    EXPECT_EQ(joined, unspaced) << "characters lost or cut apart";
  }
  // Words that fit stay whole.
  const RichText sentence{"could not decode artifact", "body", 11.0f};
  const auto lines = wrap_lines(*fonts_, sentence, 60.0f);
  EXPECT_GT(lines.size(), 1u);
  for (const auto& line : lines) {
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      EXPECT_TRUE(word == "could" || word == "not" || word == "decode" || word == "artifact") << word;
    }
  }
}

}  // namespace
}  // namespace platform::gui
