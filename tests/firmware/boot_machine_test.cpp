// The stand-in firmware running on the emulated machine from its built-in images: the
// screen it draws, the buttons, the tone, the clock, sleeping, and the boot-to-PC hold.

#include <gtest/gtest.h>

#include <algorithm>

#include "handheld_fixture.hpp"

namespace firmware_images::test {
namespace {

constexpr int kReleaseRows[] = {20, 27};
constexpr int kClockRows[] = {29, 44};
constexpr int kButtonRows[] = {46, 58};

TEST(StandInFirmware, ShowsTheCharacterInItsOwnColour) {
  std::vector<core::LcdFrame> shown;
  for (const char* name : {"Brae", "Garno"}) {
    SCOPED_TRACE(name);
    Handheld h = boot(name, "1.09.03");
    h.run_ms(300);
    const core::LcdFrame frame = h.frame();
    EXPECT_EQ(frame, h.frames->last) << "the last picture handed out is the current one";
    const auto path = write_frame_png(frame, std::string("boot-") + name);
    // The name, the release and two bars are in the character's colour.
    const auto colour = shown_colour(find_character(name)->colour);
    EXPECT_GT(pixels_of_colour(frame, colour), 98u * 7) << path;
    EXPECT_TRUE(std::ranges::any_of(frame, [](std::uint8_t v) { return v > 200; })) << "white clock digits";
    shown.push_back(frame);
  }
  const auto rows = differing_rows(shown[0], shown[1]);
  EXPECT_FALSE(rows.empty());
  EXPECT_LT(rows.front(), 17) << "the names differ";
}

TEST(StandInFirmware, ShowsTheReleaseItsCodePagesCarry) {
  Handheld old_release = boot("Brae", "1.09.03");
  Handheld new_release = boot("Brae", "1.09.04");
  old_release.run_ms(200);
  new_release.run_ms(200);
  const auto rows = differing_rows(old_release.frame(), new_release.frame());
  EXPECT_TRUE(rows_within(rows, kReleaseRows[0], kReleaseRows[1])) << "rows " << rows.size();
}

TEST(StandInFirmware, SleepsWhenNothingHappens) {
  Handheld h = boot("Zell", "1.09.03");
  h.run_ms(200);
  int waiting = 0;
  constexpr int kSamples = 400;
  for (int i = 0; i < kSamples; ++i) {
    h.machine->run_until(h.machine->cycles() + 997);
    if (h.machine->cpu().waiting) ++waiting;
  }
  EXPECT_GT(waiting, kSamples * 9 / 10);
}

TEST(StandInFirmware, ShowsEachButtonPressAndPlaysATone) {
  struct Case {
    const char* name;
    std::uint16_t bit;
  };
  // Port 0 raises an interrupt on a change; port 1 (buttons 8-13) is polled.
  const Case cases[] = {{"right", 1u << 3}, {"power", 1u << 4}, {"top right", 1u << 9}, {"action", 1u << 12}};
  Handheld h = boot("Jub", "1.09.03");
  h.run_ms(150);
  const core::LcdFrame idle = h.frame();
  std::vector<core::LcdFrame> pressed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = h.audio->samples.size();
    h.press(c.bit);
    h.run_ms(40);
    const core::LcdFrame frame = h.frame();
    EXPECT_TRUE(rows_within(differing_rows(idle, frame), kButtonRows[0], kButtonRows[1]));
    pressed.push_back(frame);
    const auto tone = std::span(h.audio->samples).subspan(before);
    EXPECT_TRUE(std::ranges::any_of(tone, [](float s) { return s > 0.01f; }));
    EXPECT_TRUE(std::ranges::any_of(tone, [](float s) { return s < -0.01f; }));
    h.press(0);
    h.run_ms(150);  // the tone lasts 125 ms
    EXPECT_EQ(h.frame(), idle) << "releasing the button clears the key line";
    EXPECT_EQ(h.audio->samples.back(), 0.0f) << "silence after the tone";
  }
  write_frame_png(pressed.front(), "button-right");
  for (std::size_t i = 1; i < pressed.size(); ++i) EXPECT_NE(pressed[i], pressed[i - 1]);
}

TEST(StandInFirmware, ClockCountsSecondsOfMachineTime) {
  Handheld h = boot("Thumble", "1.09.03");
  h.run_ms(500);
  const core::LcdFrame first = h.frame();
  h.run_ms(600);  // past machine second 1
  const auto rows = differing_rows(first, h.frame());
  EXPECT_TRUE(rows_within(rows, kClockRows[0], kClockRows[1]));
}

TEST(StandInFirmware, BootHoldOfLeftAndMenuSelectsUsbMode) {
  Handheld normal = boot("Oriela", "1.09.03");
  Handheld pc = boot("Oriela", "1.09.03", /*boot_to_pc=*/true);
  normal.run_ms(200);
  pc.run_ms(200);
  const auto rows = differing_rows(normal.frame(), pc.frame());
  // "USB" on the release line; left and menu show as held.
  ASSERT_FALSE(rows.empty());
  EXPECT_GE(rows.front(), kReleaseRows[0]);
  EXPECT_LE(rows.back(), kButtonRows[1]);
  EXPECT_TRUE(std::ranges::any_of(rows, [](int r) { return r <= kReleaseRows[1]; }));
  write_frame_png(pc.frame(), "boot-to-pc");
}

TEST(StandInFirmware, FlashWithoutTheFirmwareLeavesTheMachineAsleep) {
  Handheld h = boot(std::vector<std::uint8_t>(kFlashSize, 0xFF));
  h.run_ms(20);
  EXPECT_EQ(h.frames->count, 0u);
  EXPECT_TRUE(h.machine->cpu().waiting);
}

}  // namespace
}  // namespace firmware_images::test
