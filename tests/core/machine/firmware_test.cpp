// Whole-machine runs of the 65C02 test programs in firmware/test: boot from the OTP's reset
// vector, DMA a picture from flash into the LCD, count base-timer interrupts over machine
// time, and the headless runner as a real child process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "machine_fixture.hpp"
#include "test-paths/test_paths.hpp"

namespace core::test {
namespace {

#define REQUIRE_FIRMWARE(var, name)                                          \
  const auto var = test_firmware(name);                                      \
  ASSERT_TRUE(var) << "test firmware " << name << " cannot be read"

// The picture of firmware/test/picture.s as the LCD shows it at full contrast.
LcdFrame expected_picture() {
  LcdFrame f{};
  std::size_t p = 0;
  for (std::size_t row = 0; row < kLcdHeight; ++row) {
    for (std::size_t col = 0; col < kLcdWidth; ++col) {
      f[p++] = static_cast<std::uint8_t>(255 - 17 * (col % 16));
      f[p++] = static_cast<std::uint8_t>(255 - 17 * (row % 16));
      f[p++] = static_cast<std::uint8_t>(255 - 17 * ((row + col) % 16));
    }
  }
  return f;
}

TEST(Firmware, BootsFromTheOtpAndDrawsThePictureByDma) {
  REQUIRE_FIRMWARE(otp, "lcd_dma.otp");
  REQUIRE_FIRMWARE(flash, "picture.flash");
  TestMachine m = make_machine(*otp, *flash);
  m->run_until(20'000);
  EXPECT_EQ(m.soc().ram()[0x80], 1) << "the program did not reach its end";
  // DisplayOn shows the empty (white) memory, then the end of the window the picture.
  ASSERT_EQ(m.frames->frames.size(), 2u);
  EXPECT_EQ(m.frames->frames[0][0], 255);
  const LcdFrame expected = expected_picture();
  const LcdFrame& got = m.frames->frames[1];
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], expected[i]) << "pixel " << i / 3 << " (row " << i / 3 / kLcdWidth << ", column "
                                   << i / 3 % kLcdWidth << ") channel " << i % 3;
  }
  LcdFrame rendered;
  m->render_frame(rendered);
  EXPECT_EQ(rendered, expected);
}

TEST(Firmware, CountsBaseTimerInterruptsOverMachineTime) {
  REQUIRE_FIRMWARE(otp, "bt_irq.otp");
  TestMachine m = make_machine(*otp, std::vector<std::uint8_t>(kFlashSize, 0xFF));
  const auto count = [&] { return m.soc().ram()[0x80] | (m.soc().ram()[0x81] << 8); };
  // The 32 Hz event is base-timer step c with c & 0xFF == 0; step c falls at machine time
  // c * 16,000,000 / 8,192 ticks, so second s ends with event 32 * s exactly at cycle 8,000,000 * s.
  struct Case {
    std::uint64_t cycles;
    int events;
  };
  const Case cases[] = {
      {999'000, 3},       // steps 256, 512, 768 (cycle 750,000); 1024 falls at cycle 1,000,000
      {1'001'000, 4},
      {8'001'000, 32},
  };
  for (const Case& c : cases) {
    m->run_until(c.cycles);
    EXPECT_EQ(count(), c.events) << "at cycle " << c.cycles;
  }
  EXPECT_TRUE(m->cpu().waiting || m.soc().interrupts.in_service() || m->cpu().PC >= 0x4000);
}

TEST(Firmware, SnapshotMidRunResumesIntoTheSameFuture) {
  REQUIRE_FIRMWARE(otp, "bt_irq.otp");
  const std::vector<std::uint8_t> flash(kFlashSize, 0xFF);
  TestMachine a = make_machine(*otp, flash);
  a->run_until(1'333'333);
  const auto snapshot = a->save_snapshot();
  TestMachine b = make_machine(*otp, flash);
  ASSERT_TRUE(b->read_snapshot(snapshot).has_value());
  a->run_until(2'600'000);
  b->run_until(2'600'000);
  EXPECT_EQ(a->save_snapshot(), b->save_snapshot());
  EXPECT_EQ(b.soc().ram()[0x80], 10);  // events at every 250,000 cycles
}

TEST(HeadlessRunner, WritesTheLastPictureAndItsFigures) {
  REQUIRE_FIRMWARE(otp, "lcd_dma.otp");
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "vrel2_headless_test";
  std::filesystem::create_directories(dir);
  const std::filesystem::path ppm = dir / "frame.ppm";
  const std::filesystem::path out = dir / "figures.txt";
  const std::filesystem::path runner = test_paths::binary_dir() / "tests/core/machine/vrel2_headless";
  ASSERT_TRUE(std::filesystem::exists(runner)) << "vrel2_headless not built";
  const std::string command = runner.string() + " --otp " + test_paths::value("POCKLET_TEST_FIRMWARE_DIR") + "/lcd_dma.otp --flash " +
                              test_paths::value("POCKLET_TEST_FIRMWARE_DIR") + "/picture.flash --frames 3 --ppm " +
                              ppm.string() + " > " + out.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto image = read_file(ppm);
  ASSERT_TRUE(image.has_value());
  const std::string header = "P6\n98 67\n255\n";
  ASSERT_EQ(image->size(), header.size() + kLcdFrameBytes);
  EXPECT_EQ(std::string(image->begin(), image->begin() + static_cast<std::ptrdiff_t>(header.size())), header);
  const LcdFrame expected = expected_picture();
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image->begin() + static_cast<std::ptrdiff_t>(header.size())));
  const auto figures = read_file(out);
  ASSERT_TRUE(figures.has_value());
  const std::string text(figures->begin(), figures->end());
  EXPECT_NE(text.find("cycles 40000"), std::string::npos) << text;  // 3 frames of 1/60 s
  EXPECT_NE(text.find("lcd_frames 2\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace core::test
