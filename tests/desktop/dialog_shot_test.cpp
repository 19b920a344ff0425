// The dialogs through the program's own window under the test run's display: --shot-ui of the
// new-save dialog and its advanced form over a library with one save, the Controls dialog and
// the restart confirmation, checked by colours at the places the layout gives and kept under
// shots/ for a look. The window is 800 x 600 and the dialogs stand in its middle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/backdrop.hpp"
#include "desktop/catalogue.hpp"
#include "desktop/new_save.hpp"
#include "platform/gui/png.hpp"
#include "run_program.hpp"
#include "scratch/scratch.hpp"
#include "shot_pixels.hpp"
#include "test-paths/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_test::count_near;
using desktop_test::Rgb;
using desktop_test::rgb_of;
using platform::gui::Image;

const fs::path kShots = test_paths::binary_dir() / "tests/desktop/shots";

class DialogShot : public testing::Test {
 protected:
  void SetUp() override {
    if (!::getenv("DISPLAY") && !::getenv("SDL_VIDEODRIVER")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    fs::create_directories(kShots);
  }
  Image shoot(const std::string& name, const std::string& ui) {
    const fs::path png = kShots / name;
    desktop_test::RunOptions options;
    desktop_test::add_private_home(options, home_.path());
    std::vector<std::string> args{"--shot", png.string(), "--shot-frames", "10", "--shot-size", "800x600"};
    if (!ui.empty()) args.insert(args.end(), {"--shot-ui", ui});
    const auto ran = desktop_test::run_program(test_paths::value("VREL2_PATH"), args, options);
    EXPECT_EQ(ran.status, 0) << ran.err;
    auto image = platform::gui::read_png(png);
    EXPECT_TRUE(image) << (image ? "" : image.error());
    return image ? *image : Image{};
  }
  void make_save() {
    desktop::NewSave save;
    save.name = "Jub's run";
    save.character = "Jub";
    auto entry = desktop::create_save_folder(home_.path() / "data" / "vrel2-desktop" / "saves", save, 1'700'000'000);
    ASSERT_TRUE(entry) << entry.error();
  }
  pocklet_test::ScratchDir home_{"vrel2-dialogshot"};
};

constexpr Rgb kAccent{0x17, 0x9A, 0xDD};

// The dialog box: 580 points of content, margins of 8 and the outline, centred.
constexpr int kNewSaveLeft = (800 - 598) / 2;
int portrait_x(std::size_t i) { return kNewSaveLeft + 1 + 8 + static_cast<int>(i) * 82 + 36; }

TEST_F(DialogShot, NewSaveDialogAndItsAdvancedForm) {
  make_save();
  const Image plain = shoot("vrel2_dialog_new_save.png", "new-save");
  ASSERT_EQ(plain.width, 800);
  // The seven portraits in their accents in one line across the dialog.
  for (std::size_t i = 0; i < desktop::kCharacters.size(); ++i) {
    const auto accent = rgb_of(desktop::character_accent(desktop::kCharacters[i]));
    EXPECT_GT(count_near(plain, portrait_x(i), 251, 14, accent, 8), 100) << desktop::kCharacters[i];
  }
  // Nothing picked: "Create & Play" is greyed, not accent blue.
  EXPECT_EQ(count_near(plain, kNewSaveLeft + 89, 376, 12, kAccent, 4), 0);

  const Image advanced = shoot("vrel2_dialog_new_save_advanced.png", "new-save-advanced");
  ASSERT_EQ(advanced.width, 800);
  // The dialog grew with the advanced panel: its cards moved up. Jub picked: "Create & Play"
  // is filled with the accent, and the panel's fill #DAECF8 shows beside the firmware row.
  EXPECT_GT(count_near(advanced, portrait_x(4), 172, 14, rgb_of(desktop::character_accent("Jub")), 8), 100);
  EXPECT_GT(count_near(advanced, kNewSaveLeft + 89, 297, 12, kAccent, 4), 300);
  EXPECT_GT(count_near(advanced, 600, 405, 10, {0xDA, 0xEC, 0xF8}, 4), 300);
}

TEST_F(DialogShot, ControlsDialogListsTheTwelveBindings) {
  const Image image = shoot("vrel2_dialog_controls.png", "controls");
  ASSERT_EQ(image.width, 800);
  // The key buttons' column, a row every 33.1 points: each key's name in the strong blue
  // #0F7CB6 (counted with its anti-aliased edge: clearly more blue than red), and the outline
  // #9FB9CC along each button's top edge.
  for (int row = 0; row < 12; ++row) {
    const int y = 128 + static_cast<int>(33.1f * static_cast<float>(row) + 0.5f);
    int blue = 0;
    for (int yy = y - 8; yy <= y + 8; ++yy)
      for (int xx = 370; xx <= 410; ++xx) {
        const Rgb c = desktop_test::at(image, xx, yy);
        blue += c.b - c.r > 80;
      }
    EXPECT_GT(blue, 10) << "row " << row;
    // The outline, anti-aliased where it falls between pixels: a line clearly darker than the
    // fill, bluer than it is red.
    int darkest = 3 * 255;
    Rgb line{};
    for (int yy = y - 16; yy <= y - 8; ++yy) {
      const Rgb c = desktop_test::at(image, 389, yy);
      if (c.r + c.g + c.b < darkest) darkest = c.r + c.g + c.b, line = c;
    }
    EXPECT_LT(darkest, 3 * 245 - 60) << "row " << row;
    EXPECT_GT(line.b - line.r, 20) << "row " << row;
  }
}

TEST_F(DialogShot, RestartConfirmationOverTheDimmedWindow) {
  const Image plain = shoot("vrel2_dialog_none.png", "");
  const Image image = shoot("vrel2_dialog_reset_confirm.png", "reset-confirm");
  ASSERT_EQ(image.width, 800);
  ASSERT_EQ(plain.width, 800);
  // The confirm button filled with #D63D51 at the box's lower left, "Cancel" beside it.
  EXPECT_GT(count_near(image, 263, 337, 8, {0xD6, 0x3D, 0x51}, 6), 150);
  // The box itself, nearly opaque white, in the window's middle.
  EXPECT_GT(count_near(image, 400, 250, 3, {0xFA, 0xFD, 0xFF}, 8), 40);
  // The backdrop darkens the header behind it.
  const auto header = desktop_test::at(plain, 400, 10), dimmed = desktop_test::at(image, 400, 10);
  EXPECT_LT(dimmed.r + dimmed.g + dimmed.b + 30, header.r + header.g + header.b);
}

}  // namespace
