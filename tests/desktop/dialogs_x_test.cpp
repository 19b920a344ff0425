// The dialogs used as a person uses them: vrel2 in its own window on a private X server,
// clicked and typed at with xdotool, its pictures taken through the X server. Capturing a key
// in the Controls dialog writes config.toml; Escape during a capture changes nothing and a
// second Escape closes the dialog; a card's menu renames a save, and deletes a save whose
// folder is a link to a folder elsewhere, removing only the link.
#include <gtest/gtest.h>


#include "../platform-gui/x_window_test.hpp"
#include "desktop/new_save.hpp"
#include "desktop/save_slots.hpp"
#include "scratch/scratch.hpp"
#include "test-paths/test_paths.hpp"

namespace {

using namespace gui_test;
using pocklet_test::read_text;

// Where `want` appears (within `tolerance`) in the box [x0, x1) x [y0, y1): the middle of the
// matching pixels, or none when fewer than `least` match.
std::optional<std::pair<int, int>> find_colour(const Image& image, Rgb want, int tolerance, int x0, int y0, int x1,
                                               int y1, int least) {
  long sx = 0, sy = 0, n = 0;
  for (int y = std::max(0, y0); y < std::min(image.height, y1); ++y)
    for (int x = std::max(0, x0); x < std::min(image.width, x1); ++x)
      if (near(at(image, x, y), want, tolerance)) sx += x, sy += y, ++n;
  if (n < least) return std::nullopt;
  return std::pair{static_cast<int>(sx / n), static_cast<int>(sy / n)};
}

// A key button's text in the strong blue: clearly more blue than red around (x, y).
int blue_text(const Image& image, int x, int y) {
  int n = 0;
  for (int yy = y - 8; yy <= y + 8; ++yy)
    for (int xx = x - 20; xx <= x + 20; ++xx) {
      const Rgb c = at(image, xx, yy);
      n += c.b - c.r > 80;
    }
  return n;
}

// The waiting row's outline in the accent #179ADD along the button's top edge (anti-aliased
// over two pixel rows where it falls between them): most of the edge clearly blue, which the
// resting outline #9FB9CC never is.
bool accent_outline(const Image& image, int x, int y) {
  for (int yy = y - 16; yy <= y - 8; ++yy) {
    int blue = 0;
    for (int xx = x - 50; xx <= x + 50; ++xx) {
      const Rgb c = at(image, xx, yy);
      blue += c.b - c.r > 80;
    }
    if (blue > 80) return true;
  }
  return false;
}

// A dialog's backdrop darkens the header panel along the window's top edge.
bool dimmed(const Image& image) {
  const Rgb c = at(image, image.width / 2, 6);
  return c.r + c.g + c.b < 3 * 215;
}

// The window has drawn its first frames: the light header panel, not an empty black window.
bool drawn(const Image& image) {
  const Rgb c = at(image, image.width / 2, 6);
  return c.r + c.g + c.b > 3 * 215;
}

class DialogsX : public XWindowTest {
 protected:
  void SetUp() override {
    XWindowTest::SetUp();
    if (IsSkipped()) return;
    shots_ = test_paths::binary_dir() / "tests/desktop/shots";
    shot_prefix_ = "vrel2_x_";
    home_ = root_ / "home";
  }
  void start(const std::string& size, const std::vector<std::string>& more_env = {}) {
    platform::SpawnOptions options;
    options.extra_env = {"POCKLET_TESSARINE_HOME=" + home_.string(), "SDL_AUDIODRIVER=dummy",
                         "VREL2_USB_DIR=" + (root_ / "usb").string(), "VREL2_IR_DIR=" + (root_ / "ir").string()};
    options.extra_env.insert(options.extra_env.end(), more_env.begin(), more_env.end());
    launch({test_paths::value("VREL2_PATH"), "--shot-size", size}, options, "Vrel2 Desktop");
  }
  // Captures until `ready` holds; the last capture, or none after the time is up.
  std::optional<Image> wait_for(const std::string& name, const std::function<bool(const Image&)>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      Image image = grab("");
      if (image.width > 0 && ready(image)) {
        grab(name);
        return image;
      }
      std::this_thread::sleep_for(100ms);
    }
    grab(name + "_timeout");
    return std::nullopt;
  }
  void key(const std::string& keys) { run("xdotool key --clearmodifiers " + keys); }
  void right_click(int x, int y) {
    run("xdotool mousemove --window " + window_ + " " + std::to_string(x) + " " + std::to_string(y) +
        " sleep 0.1 click 3");
  }
  bool wait_file(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  fs::path config() const { return home_ / "config" / "vrel2-desktop" / "config.toml"; }
  fs::path saves() const { return home_ / "data" / "vrel2-desktop" / "saves"; }
  fs::path home_;
};

// The height of a row of a card's menu.
constexpr int kMenuRow = 35;

// The Controls dialog at 800 x 600: the key buttons' column at x 389, rows from y 128 every 33.1.
constexpr int kKeyColumn = 389;
int key_row_y(int row) { return 128 + static_cast<int>(33.1f * static_cast<float>(row) + 0.5f); }

TEST_F(DialogsX, CapturingAKeyWritesTheSettingsAndEscapeCancelsThenCloses) {
  start("800x600");
  ASSERT_TRUE(wait_for("controls_library", [](const Image& i) { return i.width == 800 && drawn(i); }));
  run("xdotool windowfocus --sync " + window_);
  click(745, 32);  // the header's "Controls"
  ASSERT_TRUE(wait_for("controls_open", [](const Image& i) { return blue_text(i, kKeyColumn, key_row_y(0)) > 10; }));

  click(kKeyColumn, key_row_y(0));  // "D-pad up" waits for a key
  ASSERT_TRUE(wait_for("controls_waiting", [](const Image& i) { return accent_outline(i, kKeyColumn, key_row_y(0)); }));
  key("q");  // Q belongs to "Screen top-left" by default
  ASSERT_TRUE(wait_file([&] {
    const std::string text = read_text(config());
    return text.find("up = \"Q\"") != std::string::npos && text.find("screen_top_left = \"\"") != std::string::npos;
  })) << read_text(config());
  ASSERT_TRUE(wait_for("controls_captured", [](const Image& i) { return !accent_outline(i, kKeyColumn, key_row_y(0)); }));

  // Escape during a capture: nothing changes and the dialog stays; a second Escape closes it.
  click(kKeyColumn, key_row_y(3));
  ASSERT_TRUE(wait_for("controls_waiting_again", [](const Image& i) { return accent_outline(i, kKeyColumn, key_row_y(3)); }));
  const std::string before = read_text(config());
  const auto written = fs::last_write_time(config());
  key("Escape");
  ASSERT_TRUE(wait_for("controls_escape_once", [](const Image& i) {
    return !accent_outline(i, kKeyColumn, key_row_y(3)) && blue_text(i, kKeyColumn, key_row_y(3)) > 10;
  })) << "the row shows its key again and the dialog is still there";
  EXPECT_EQ(read_text(config()), before);
  EXPECT_EQ(fs::last_write_time(config()), written) << "not written";
  key("Escape");
  ASSERT_TRUE(wait_for("controls_closed", [](const Image& i) { return blue_text(i, kKeyColumn, key_row_y(0)) < 3; }));
  EXPECT_EQ(read_text(config()), before);
}

TEST_F(DialogsX, CardMenuRenamesAndDeletesALinkedSaveOnlyByItsLink) {
  // Two saves: "Alpha" played last (the first card), "Linked" whose folder is a link.
  std::string folders[2];
  const char* names[] = {"Alpha", "Linked"};
  for (int i = 0; i < 2; ++i) {
    desktop::NewSave save;
    save.name = names[i];
    save.character = "Jub";
    auto entry = desktop::create_save_folder(saves(), save, 1'700'000'000);
    ASSERT_TRUE(entry) << entry.error();
    entry->meta.last_played_unix = 1'700'000'100 - static_cast<std::uint64_t>(i);
    ASSERT_TRUE(desktop::write_save_toml(*entry));
    folders[i] = entry->folder;
  }
  const fs::path elsewhere = root_ / "elsewhere" / "linked";
  fs::create_directories(elsewhere.parent_path());
  fs::rename(saves() / folders[1], elsewhere);
  fs::create_directory_symlink(elsewhere, saves() / folders[1]);

  start("1000x700");
  ASSERT_TRUE(wait_for("cards", [](const Image& i) { return i.width == 1000 && drawn(i); }));
  run("xdotool windowfocus --sync " + window_);

  // Rename: the first card's menu, "Rename…", a new name with blanks around it, Enter.
  right_click(146, 190);
  const auto menu = wait_for("rename_menu", [](const Image& i) {
    return find_colour(i, {0xD6, 0x3D, 0x51}, 30, 146, 190, 400, 400, 20).has_value();  // the menu's red "Delete…"
  });
  ASSERT_TRUE(menu);
  click(146 + 18 + 30, 190 + 18 + 12);  // "Rename…", the menu's first button
  ASSERT_TRUE(wait_for("rename_dialog", [](const Image& i) { return dimmed(i); }));
  key("ctrl+a");
  run("xdotool type --delay 30 '  Beta  '");
  key("Return");
  ASSERT_TRUE(wait_file([&] {
    auto entry = desktop::read_save_toml(saves() / folders[0]);
    return entry && entry->meta.name == "Beta";
  })) << read_text(saves() / folders[0] / "save.toml");
  ASSERT_TRUE(wait_for("renamed", [](const Image& i) { return !dimmed(i); }));

  // Delete the linked save: its card's menu, "Delete…", then the confirmation's red "Delete".
  right_click(398, 190);
  const auto delete_menu = wait_for("delete_menu", [](const Image& i) {
    return find_colour(i, {0xD6, 0x3D, 0x51}, 30, 398, 190, 650, 400, 20).has_value();
  });
  ASSERT_TRUE(delete_menu);
  const auto item = find_colour(*delete_menu, {0xD6, 0x3D, 0x51}, 30, 398, 190, 650, 400, 20);
  click(item->first, item->second);
  const auto confirm = wait_for("delete_confirm", [](const Image& i) {
    return find_colour(i, {0xD6, 0x3D, 0x51}, 6, 0, 0, i.width, i.height, 400).has_value();  // the filled button
  });
  ASSERT_TRUE(confirm);
  EXPECT_TRUE(fs::exists(saves() / folders[1] / "save.toml")) << "nothing deleted before the confirmation";
  const auto button = find_colour(*confirm, {0xD6, 0x3D, 0x51}, 6, 0, 0, confirm->width, confirm->height, 400);
  click(button->first, button->second);
  ASSERT_TRUE(wait_file([&] { return !fs::exists(fs::symlink_status(saves() / folders[1])); }));
  EXPECT_TRUE(fs::exists(elsewhere / "save.toml")) << "the linked folder and its files stay";
  EXPECT_TRUE(fs::exists(elsewhere / "flash.bin"));
  EXPECT_TRUE(fs::exists(saves() / folders[0] / "save.toml")) << "the other save stays";
  ASSERT_TRUE(wait_for("deleted", [](const Image& i) { return !dimmed(i); }));
}

// "Show files" on a system without a file opener: a box over the library says so and where the
// save's files are, the log file has the line, and Escape closes the box.
TEST_F(DialogsX, ShowFilesWithoutAnOpenerSaysSoInABox) {
  desktop::NewSave save;
  save.name = "Alpha";
  save.character = "Jub";
  auto entry = desktop::create_save_folder(saves(), save, 1'700'000'000);
  ASSERT_TRUE(entry) << entry.error();
  const fs::path bin = root_ / "bin";  // a search path without xdg-open
  fs::create_directories(bin);

  start("1000x700", {"PATH=" + bin.string()});
  ASSERT_TRUE(wait_for("show_files_library", [](const Image& i) { return i.width == 1000 && drawn(i); }));
  run("xdotool windowfocus --sync " + window_);
  right_click(146, 190);
  ASSERT_TRUE(wait_for("show_files_menu", [](const Image& i) {
    return find_colour(i, {0xD6, 0x3D, 0x51}, 30, 146, 190, 400, 400, 20).has_value();  // the menu's red "Delete…"
  }));
  click(146 + 18 + 30, 190 + 18 + 12 + kMenuRow);  // "Show files", the menu's second button
  ASSERT_TRUE(wait_for("show_files_failed", [](const Image& i) { return dimmed(i); })) << "no box";
  const fs::path log = home_ / "state" / "vrel2-desktop" / "vrel2.log";
  EXPECT_TRUE(wait_file([&] { return read_text(log).find("Could not open the file manager: ") != std::string::npos; }))
      << read_text(log);
  key("Escape");
  ASSERT_TRUE(wait_for("show_files_closed", [](const Image& i) { return !dimmed(i); }));
}

}  // namespace
