// The library through the program's own window under the test run's display: --shot of the
// empty library with its inline form, and of three fixture saves (one without thumb.png, so
// its card shows the placeholder with the initial), checked by colours at the places the
// layout gives and kept under shots/ for a look.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/backdrop.hpp"
#include "desktop/catalogue.hpp"
#include "desktop/library.hpp"
#include "desktop/new_save.hpp"
#include "platform/gui/png.hpp"
#include "run_program.hpp"
#include "shot_pixels.hpp"
#include "scratch/scratch.hpp"
#include "test-paths/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using platform::gui::Image;

const fs::path kShots = test_paths::binary_dir() / "tests/desktop/shots";

class LibraryShot : public testing::Test {
 protected:
  void SetUp() override {
    if (!::getenv("DISPLAY") && !::getenv("SDL_VIDEODRIVER")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    fs::create_directories(kShots);
  }
  // Takes the picture; the window is centred on the display, so the pointer (at the display's
  // centre) rests on the window's centre, where the layouts below keep no control.
  Image shoot(const std::string& name, const std::string& size) {
    const fs::path png = kShots / name;
    desktop_test::RunOptions options;
    desktop_test::add_private_home(options, home_.path());
    const auto ran = desktop_test::run_program(
        test_paths::value("VREL2_PATH"), {"--shot", png.string(), "--shot-frames", "10", "--shot-size", size}, options);
    EXPECT_EQ(ran.status, 0) << ran.err;
    auto image = platform::gui::read_png(png);
    EXPECT_TRUE(image) << (image ? "" : image.error());
    return image ? *image : Image{};
  }
  fs::path saves() const { return home_.path() / "data" / "vrel2-desktop" / "saves"; }
  pocklet_test::ScratchDir home_{"vrel2-libshot"};
};

using desktop_test::count_near;
using desktop_test::Rgb;
using desktop_test::rgb_of;

TEST_F(LibraryShot, EmptyLibraryShowsTheTitleAndTheInlineForm) {
  const Image image = shoot("vrel2_library_empty.png", "800x500");
  ASSERT_EQ(image.width, 800);
  // Below the header panel; the title's gap above is 6 % of the region's height, which the
  // panel shortens by its own height.
  const int top = static_cast<int>(desktop::kHeaderPanelHeight * 0.94f);
  // The title in deep navy, centred near the top.
  EXPECT_GT(count_near(image, 400, top + 55, 25, {0x0E, 0x2A, 0x3F}, 10), 100);
  // The seven portraits in their accents, 82 points apart from the form's left edge: the form
  // is 590 wide and centred in the 744 points between the library's margins.
  const int form_left = 28 + (744 - 590) / 2;
  for (std::size_t i = 0; i < desktop::kCharacters.size(); ++i) {
    const int cx = form_left + static_cast<int>(i) * 82 + 36;
    const auto accent = rgb_of(desktop::character_accent(desktop::kCharacters[i]));
    EXPECT_GT(count_near(image, cx, top + 130, 30, accent, 8), 40) << desktop::kCharacters[i];
  }
  // Nothing picked: "Create & Play" is not in the accent blue anywhere below the cards.
  EXPECT_EQ(count_near(image, form_left + 80, top + 250, 40, {0x17, 0x9A, 0xDD}, 4), 0);
}

TEST_F(LibraryShot, ThreeSavesShowThumbnailsAPlaceholderAndTheNewSaveTile) {
  struct Fixture {
    const char* name;
    const char* character;
    std::uint64_t last_played;
    std::optional<Rgb> thumb;
  } fixtures[] = {
      {"Jub's run", "Jub", 1'700'000'300, Rgb{0x20, 0xC0, 0x40}},
      {"Zell ## %s", "Zell", 1'700'000'200, std::nullopt},
      {"Brae", "Brae", 1'700'000'100, Rgb{0xC0, 0x30, 0xB0}},
  };
  for (const auto& f : fixtures) {
    desktop::NewSave save;
    save.name = f.name;
    save.character = f.character;
    auto entry = desktop::create_save_folder(saves(), save, 1'700'000'000);
    ASSERT_TRUE(entry) << entry.error();
    entry->meta.last_played_unix = f.last_played;
    ASSERT_TRUE(desktop::write_save_toml(*entry));
    if (f.thumb) {
      Image thumb{98, 67, {}};
      for (int i = 0; i < 98 * 67; ++i)
        thumb.rgba.insert(thumb.rgba.end(), {static_cast<std::uint8_t>(f.thumb->r), static_cast<std::uint8_t>(f.thumb->g),
                                             static_cast<std::uint8_t>(f.thumb->b), 255});
      ASSERT_TRUE(platform::gui::write_png(entry->dir / "thumb.png", thumb));
    }
  }
  const Image image = shoot("vrel2_library_three_saves.png", "1000x700");
  ASSERT_EQ(image.width, 1000);
  const int top = static_cast<int>(desktop::kHeaderPanelHeight);  // the library starts below the header
  // Cards of 236 x 209 every 252 points from the left margin, below the heading row; the
  // thumbnail area starts 12 points inside a card and is 212 x 145.
  for (int i = 0; i < 3; ++i) {
    const int left = 28 + i * 252 + 12;
    const int centre_x = left + 106;
    // The card's row top lies 40 to 46 points down (the heading row's height comes from the font).
    const int centre_y = top + 44 + 12 + 72;
    const Fixture& f = fixtures[i];
    if (f.thumb) {
      EXPECT_GT(count_near(image, centre_x, centre_y, 40, *f.thumb, 0), 5000) << f.name << ": stretched, untinted";
    } else {
      const auto accent = rgb_of(desktop::character_accent(f.character));
      const Rgb dark{accent.r / 4, accent.g / 4, accent.b / 4};
      EXPECT_GT(count_near(image, left + 30, centre_y - 50, 12, dark, 2), 400) << "the dark accent placeholder";
      EXPECT_GT(count_near(image, centre_x, centre_y, 25, accent, 12), 30) << "its initial in the accent";
    }
  }
  // The "New save" tile closes the grid on the second line (three cards fit a line at 1000
  // points), its plus in the idle ink #748FA4.
  const int tile_cx = 28 + 118, tile_cy = top + 44 + 209 + 16 + 104 - 12;
  EXPECT_GT(count_near(image, tile_cx, tile_cy, 12, {0x74, 0x8F, 0xA4}, 8), 20);
}

// A save whose record is damaged keeps its card: the folder's name, and in red where the
// played-time line goes, what is wrong. Its files stay as they were.
TEST_F(LibraryShot, ADamagedSaveShowsItsFolderAndWhatIsWrong) {
  desktop::NewSave save;
  save.name = "Fine";
  save.character = "Jub";
  auto fine = desktop::create_save_folder(saves(), save, 1'700'000'000);
  ASSERT_TRUE(fine) << fine.error();
  const fs::path damaged = saves() / "broken-1700000001";
  fs::create_directories(damaged);
  std::ofstream(damaged / "save.toml") << "name = [\n";

  const Image image = shoot("vrel2_library_damaged.png", "1000x700");
  ASSERT_EQ(image.width, 1000);
  const int top = static_cast<int>(desktop::kHeaderPanelHeight);
  // The damaged save sorts after the played one: the second card. Its info line lies 33
  // points below the thumbnail area (12 + 145 points into the card); its small text blends
  // with the card, so red shows as pixels well redder than they are green or blue.
  const auto red_pixels = [&](int card_left) {
    int n = 0;
    const int line_y = top + 44 + 12 + 145 + 33 + 5;
    for (int y = line_y - 5; y <= line_y + 5; ++y)
      for (int x = card_left + 15; x < card_left + 200; ++x) {
        const std::uint32_t p = image.pixel(x, y);
        const int r = static_cast<int>(p >> 24), g = static_cast<int>((p >> 16) & 0xFF), b = static_cast<int>((p >> 8) & 0xFF);
        n += r > g + 50 && r > b + 40;
      }
    return n;
  };
  EXPECT_GT(red_pixels(28 + 252), 100) << "the reason in red on the damaged save's card";
  EXPECT_EQ(red_pixels(28), 0) << "none on the fine save's card";
  std::ifstream in(damaged / "save.toml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "name = [\n");
}

}  // namespace
