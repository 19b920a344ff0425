// A library of 200 saves through the program's own window: its cards draw more vertices than
// 16-bit indices reach in one list, and the window still draws them (the renderer takes vertex
// offsets) and writes its picture, the first cards in their place.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/save_slots.hpp"
#include "platform/gui/png.hpp"
#include "run_program.hpp"
#include "scratch/scratch.hpp"
#include "test-paths/test_paths.hpp"

namespace {

namespace fs = std::filesystem;

TEST(LibraryMany, TwoHundredCardsDraw) {
  if (!::getenv("DISPLAY") && !::getenv("SDL_VIDEODRIVER")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  const pocklet_test::ScratchDir home("vrel2-many");
  const fs::path saves = home.path() / "data" / "vrel2-desktop" / "saves";
  for (int i = 0; i < 200; ++i) {
    desktop::SaveEntry entry;
    entry.folder = "save-" + std::to_string(i);
    entry.dir = saves / entry.folder;
    fs::create_directories(entry.dir);
    entry.meta.name = "Save " + std::to_string(i);
    entry.meta.character = "Garno";
    entry.meta.firmware_version = "1.09.03";
    entry.meta.created_unix = entry.meta.last_played_unix = 1'700'000'000 + static_cast<std::uint64_t>(i);
    ASSERT_TRUE(desktop::write_save_toml(entry));
  }
  const fs::path shots = test_paths::binary_dir() / "tests/desktop/shots";
  fs::create_directories(shots);
  const fs::path png = shots / "vrel2_library_200.png";
  desktop_test::RunOptions options;
  desktop_test::add_private_home(options, home.path());
  const auto ran = desktop_test::run_program(test_paths::value("VREL2_PATH"), {"--shot", png.string(), "--shot-frames", "5"}, options);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "shot: wrote " + png.string() + "\n");
  auto picture = platform::gui::read_png(png);
  ASSERT_TRUE(picture);
  // The newest save's card at the top left shows its placeholder in Garno's colours: the
  // initial in #F2C312 on a quarter of that colour.
  int yellow = 0;
  for (int y = 100; y < 300; ++y)
    for (int x = 28; x < 280; ++x) {
      const auto p = picture->pixel(x, y);
      yellow += (p >> 24) > 200 && ((p >> 16) & 255) > 160 && ((p >> 8) & 255) < 80;
    }
  EXPECT_GT(yellow, 100);
}

}  // namespace
