// The vrel2 program as a user starts it: --play with a character creates and runs a save,
// --shot writes the window's picture (kept under shots/ for a look) and closes, the files of
// the save are there afterwards, a second start resumes the save, a save held by another
// process or with a broken image leaves the program usable, and the exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "desktop/save_slots.hpp"
#include "lock_holder.hpp"
#include "platform/gui/png.hpp"
#include "run_program.hpp"
#include "scratch/scratch.hpp"
#include "shot_pixels.hpp"
#include "test-paths/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_test::Ran;
using desktop_test::RunOptions;

const fs::path kShots = test_paths::binary_dir() / "tests/desktop/shots";

// Each test gets a fixture of its own, and with it a fresh home_, so the folders a test counts
// come from its own runs. Runs within one test share that home, which is how a second start finds
// the save of the first.
class Program : public testing::Test {
 protected:
  void SetUp() override {
    // One of the two variables is enough. The skip returns from here and the test body does not
    // run, so a machine without a display reports a skip, not a failure.
    if (!::getenv("DISPLAY") && !::getenv("SDL_VIDEODRIVER")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    fs::create_directories(kShots);
  }

  // The options come by value: the private home is added to this copy, and a test can pass the
  // same object to several runs.
  Ran vrel2(std::vector<std::string> args, RunOptions options = {}) {
    desktop_test::add_private_home(options, home_.path());
    return desktop_test::run_program(test_paths::value("VREL2_PATH"), args, options);
  }
  fs::path saves() const { return home_.path() / "data" / "vrel2-desktop" / "saves"; }
  // With the error code, a saves folder that does not exist gives an empty list instead of an
  // exception. The order of entries is unspecified, so front() names a certain save only while
  // there is exactly one.
  std::vector<fs::path> save_folders() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(saves(), ec)) out.push_back(e.path());
    return out;
  }
  // These paths lie outside home_ and are shared by all tests and by later runs, so each picture
  // needs a name of its own.
  static std::string shot(const std::string& name) { return (kShots / name).string(); }

  pocklet_test::ScratchDir home_{"vrel2-prog"};
};

// A file that cannot be opened reads as empty, so callers assert the size before they index into
// the result.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using desktop_test::accent_colour;

// The match is exact, alpha included, and covers the whole picture, not just the handheld's
// screen.
std::size_t count_pixels(const platform::gui::Image& image, std::uint32_t colour) {
  std::size_t n = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) n += image.pixel(x, y) == colour;
  return n;
}

TEST_F(Program, PlayJubCreatesTheSaveRunsItAndWritesTheShot) {
  const std::string png = shot("vrel2_play_jub.png");
  // A picture left by an earlier run must not pass for this one's.
  fs::remove(png);
  const Ran ran = vrel2({"--play", "Jub", "--shot", png, "--shot-frames", "60"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "shot: wrote " + png + "\n");

  const auto folders = save_folders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path dir = folders.front();
  EXPECT_TRUE(dir.filename().string().starts_with("jub-")) << dir;
  EXPECT_EQ(fs::file_size(dir / "otp.bin"), 16384u);
  EXPECT_EQ(fs::file_size(dir / "flash.bin"), 2097152u);
  const auto snapshot = read_bytes(dir / "state.snapshot");
  ASSERT_GT(snapshot.size(), 10u);
  // The length is given because the text ends in a zero byte: eight letters, 0x01, 0x00. Without
  // the 10, the string would stop at the zero and hold nine characters, and the comparison would
  // fail.
  EXPECT_EQ(std::string(snapshot.begin(), snapshot.begin() + 10), std::string("VREL2SAV\x01\x00", 10));
  const auto entry = desktop::read_save_toml(dir);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->meta.name, "Jub");
  EXPECT_EQ(entry->meta.character, "Jub");
  EXPECT_EQ(entry->meta.firmware_version, "1.09.03");
  // Equal times pass, since a short run can end within the same tick of the clock that created the
  // save.
  EXPECT_GE(entry->meta.last_played_unix, entry->meta.created_unix);
  EXPECT_TRUE(entry->has_snapshot);
  for (const auto& f : fs::directory_iterator(dir))
    EXPECT_NE(f.path().extension(), ".tmp") << "left behind: " << f.path();
  EXPECT_FALSE(fs::exists(home_.path() / "config" / "vrel2-desktop" / "config.toml"))
      << "nothing changed, so the settings file is not written";

  // The picture is the window, and it shows the handheld's screen: the firmware's accent
  // colour of the save's thumbnail covers a good part of it.
  auto picture = platform::gui::read_png(png);
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->width, 800);
  EXPECT_EQ(picture->height, 500);
  auto thumb = platform::gui::read_png(dir / "thumb.png");
  ASSERT_TRUE(thumb) << thumb.error();
  EXPECT_EQ(thumb->width, 98);
  EXPECT_EQ(thumb->height, 67);
  // The colour is taken from the save's own thumbnail, so the test holds no firmware colour
  // itself.
  EXPECT_GT(count_pixels(*picture, accent_colour(*thumb)), 5000u);

  // A second start with the name in other letters opens the same save and resumes it; the
  // fullscreen preset lets the handheld's screen fill the black window.
  const std::string full = shot("vrel2_play_jub_fullscreen.png");
  const Ran again = vrel2({"--play", "JUB", "--shot", full, "--shot-frames", "30", "--shot-ui", "fullscreen"});
  ASSERT_EQ(again.status, 0) << again.err;
  auto full_picture = platform::gui::read_png(full);
  ASSERT_TRUE(full_picture);
  EXPECT_EQ(full_picture->pixel(0, 0), 0x000000FFu);
  EXPECT_EQ(full_picture->pixel(799, 499), 0x000000FFu);
  // The thumbnail is still the one read before this second start. At 7 x 7 window pixels for each
  // handheld pixel, 8000 is passed once 164 of the 6566 thumbnail pixels have the accent colour
  // (164 x 49 = 8036).
  EXPECT_GT(count_pixels(*full_picture, accent_colour(*thumb)), 8000u);
  // A second folder here would mean that "JUB" had created a save instead of finding "jub-".
  EXPECT_EQ(save_folders().size(), 1u);
  EXPECT_EQ(again.err.find("Could not resume"), std::string::npos) << again.err;
  EXPECT_GE(desktop::read_save_toml(dir)->meta.last_played_unix, entry->meta.last_played_unix);
}

TEST_F(Program, ASaveOpenElsewhereOrWithABrokenImageLeavesTheProgramUsable) {
  ASSERT_EQ(vrel2({"--play", "Zell", "--shot", shot("vrel2_zell_first.png"), "--shot-frames", "5"}).status, 0);
  const auto folders = save_folders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path dir = folders.front();
  // Taken before the lock is held, to compare the whole record with after the refused start.
  const auto played_before = desktop::read_save_toml(dir)->meta;
  {
    // The block ends the holder's life before the next start, which has to get past the lock to
    // reach the damaged OTP.
    desktop_test::LockHolder other_window(dir);
    const std::string png = shot("vrel2_already_open.png");
    const Ran ran = vrel2({"--play", "Zell", "--shot", png, "--shot-frames", "5"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.err.find("\"Zell\" is already open in another window.\n"), std::string::npos) << ran.err;
    EXPECT_EQ(ran.out, "shot: wrote " + png + "\n");
    EXPECT_EQ(desktop::read_save_toml(dir)->meta, played_before) << "the other window's save is untouched";
  }
  // An OTP image one byte short: the thread reports it, the window notices and goes on.
  std::ofstream(dir / "otp.bin", std::ios::binary | std::ios::trunc) << std::string(16383, '\0');
  const std::string png = shot("vrel2_short_otp.png");
  // The temporary stream above closed at the end of its statement, so the short image is complete
  // on disk before the program starts.
  const Ran ran = vrel2({"--play", "Zell", "--shot", png, "--shot-frames", "20"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.err.find("Could not start the device: The OTP is invalid because it is 16383 bytes, but must be "
                         "16384 bytes\n"),
            std::string::npos)
      << ran.err;
  EXPECT_NE(ran.err.find("The emulator stopped unexpectedly\n"), std::string::npos) << ran.err;
  EXPECT_EQ(ran.out, "shot: wrote " + png + "\n");

  // No save and no character of that name.
  const Ran quenby = vrel2({"--play", "Quenby", "--shot", shot("vrel2_no_such_save.png"), "--shot-frames", "2"});
  ASSERT_EQ(quenby.status, 0);
  EXPECT_NE(quenby.err.find("No save or character named Quenby\n"), std::string::npos) << quenby.err;
  // Still only Zell's folder: the unknown name created nothing.
  EXPECT_EQ(save_folders().size(), 1u);
}

// A failed picture leaves the exit status at 0, so the failures below are told apart by standard
// error and by the missing "wrote" line.
TEST_F(Program, ShotFormatsAndFailures) {
  // The capitals check that the extension is matched whatever its case.
  const std::string tiff = shot("vrel2_library.TIFF");
  const Ran t = vrel2({"--shot", tiff, "--shot-frames", "0", "--shot-size", "400x300"});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out, "shot: wrote " + tiff + "\n");
  const auto head = read_bytes(tiff);
  // 400 x 300 pixels of 4 bytes are 480000, and the file must be larger still for its header, so
  // the pixels are expected uncompressed.
  ASSERT_GT(head.size(), 400u * 300 * 4);
  // A TIFF starts with its byte order: "II" for little-endian, "MM" for big-endian.
  EXPECT_TRUE((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M'));

  const pocklet_test::ScratchDir out("vrel2-shots");
  // To std::filesystem, ".png" is a name with a leading dot and no extension, so it belongs with
  // the unsupported ones.
  for (const std::string name : {"a.jpg", "no_extension", ".png"}) {
    const fs::path path = out.path() / name;
    const Ran ran = vrel2({"--shot", path.string(), "--shot-frames", "0"});
    EXPECT_EQ(ran.status, 0) << name;
    EXPECT_EQ(ran.out, "") << name;
    EXPECT_TRUE(ran.err.starts_with("shot: failed: unsupported image format")) << name << ": " << ran.err;
    EXPECT_FALSE(fs::exists(path)) << name;
  }
  const Ran missing_dir = vrel2({"--shot", (out.path() / "none" / "a.png").string(), "--shot-frames", "0"});
  EXPECT_EQ(missing_dir.status, 0);
  EXPECT_EQ(missing_dir.err, "shot: failed: No such file or directory\n");
  // A picture that does not fit: reported, not announced as written.
  RunOptions small;
  // The default window's picture has to exceed these 4096 bytes even when compressed, or the write
  // would succeed.
  small.file_size_limit = 4096;
  const Ran cut = vrel2({"--shot", (out.path() / "cut.png").string(), "--shot-frames", "0"}, small);
  EXPECT_EQ(cut.status, 0);
  EXPECT_EQ(cut.out, "");
  EXPECT_EQ(cut.err, "shot: failed: File too large\n");
}

TEST_F(Program, OffscreenVideoDriverAndNoDisplay) {
  RunOptions offscreen;
  // An empty optional removes the variable. WAYLAND_DISPLAY goes too, so no real display can stand
  // in for the offscreen driver.
  offscreen.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"SDL_VIDEODRIVER", "offscreen"}};
  const std::string png = shot("vrel2_offscreen_brae.png");
  const Ran ran = vrel2({"--play", "Brae", "--shot", png, "--shot-frames", "30"}, offscreen);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "shot: wrote " + png + "\n");
  auto picture = platform::gui::read_png(png);
  ASSERT_TRUE(picture);
  auto thumb = platform::gui::read_png(save_folders().front() / "thumb.png");
  ASSERT_TRUE(thumb);
  EXPECT_GT(count_pixels(*picture, accent_colour(*thumb)), 5000u);

  RunOptions none;
  none.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"SDL_VIDEODRIVER", std::nullopt}};
  const Ran failed = vrel2({"--shot", shot("never.png")}, none);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Could not start Vrel2 Desktop: no display to open the window on (DISPLAY is not set)\n");
  EXPECT_FALSE(fs::exists(shot("never.png")));

  // Run without a display on purpose: status 2 instead of 1 shows that the arguments are checked
  // before a window is tried.
  const Ran usage = vrel2({"--shot-size", "800"}, none);
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "--shot-size needs WxH\n");
  EXPECT_EQ(usage.out, "");
}

}  // namespace
