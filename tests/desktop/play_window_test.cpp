// The play screen through the program's own window: --shot pictures of the running firmware in
// the device and in fullscreen, checked by colours where the layout puts the screen, the bar
// and the buttons (kept under shots/ for a look); then, on a private X server, xdotool drives
// the pointer and the keyboard as a user would, and the button word the window stores is read
// from the program's debug log: a press on "D-pad up" holds bit 0 until release, also after
// dragging off, and a key pressed and released with no pause still presses and releases.
// Each screen size of the View menu shows the screen at its scale in the window it asks for;
// the bar's menus open below it and close on a second click on their title; Ctrl+Q closes the
// window through its close step (the save's record and snapshot written).
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "../platform-gui/x_window_test.hpp"
#include "desktop/device_view.hpp"
#include "desktop/play_screen.hpp"
#include "desktop/theme.hpp"
#include "desktop/top_bar.hpp"
#include "run_program.hpp"
#include "scratch/scratch.hpp"
#include "screen_harness.hpp"
#include "shot_pixels.hpp"
#include "test-paths/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using gui_test::Rgb;
using platform::gui::Image;
using namespace std::chrono_literals;

const fs::path kShots = test_paths::binary_dir() / "tests/desktop/shots";

// The device's layout in the program's 800 x 500 window: the bar is one row of controls in the
// body font with 5 points above and below.
desktop::DeviceLayout window_layout(ImVec2 size = {800, 500}) {
  ImGuiContext* ctx = ImGui::CreateContext();
  desktop::theme::apply_style();
  const float bar = desktop::theme::kBody.size + 2 * ImGui::GetStyle().FramePadding.y + 10;
  ImGui::DestroyContext(ctx);
  return desktop::device_layout({{0, bar}, size}, true);
}

// The inner size the "Screen size" choice n asks the window for.
ImVec2 screen_size_window(unsigned n) {
  ImGuiContext* ctx = ImGui::CreateContext();
  desktop::theme::apply_style();
  const ImVec2 size = desktop::screen_size_window(n);
  ImGui::DestroyContext(ctx);
  return size;
}

// The screen's scale in a picture of the play screen: the bezel's dark band down the window's
// middle column (below the bar) spans the screen and 12 points above and below it, less the
// light rim along its edge.
std::optional<int> shown_scale(const Image& picture) {
  const int x = picture.width / 2;
  int top = -1, bottom = -1;
  for (int y = 40; y < picture.height; ++y) {
    const Rgb c = gui_test::at(picture, x, y);
    if (c.r + c.g + c.b >= 300) continue;
    if (top < 0) top = y;
    bottom = y;
  }
  if (top < 0) return std::nullopt;
  const int span = bottom - top + 1;  // 67 s + 24, less a pixel of rim at each end
  const int s = static_cast<int>(std::lround((span - 22) / 67.0));
  if (std::abs(span - (67 * s + 22)) > 3) return std::nullopt;
  return s;
}

ImVec2 centre(const desktop::OnScreenButton& b) {
  return {(b.rect.min.x + b.rect.max.x) / 2, (b.rect.min.y + b.rect.max.y) / 2};
}

using desktop_test::accent_colour;

// Of the thumbnail's pixels in the accent colour, the share whose place in the window's LCD
// rectangle shows that colour too: the picture is in its place, unskewed.
double accent_match(const Image& window, const Image& thumb, desktop::Rect lcd) {
  const std::uint32_t accent = accent_colour(thumb);
  int want = 0, found = 0;
  const float s = lcd.width() / 98.0f;
  for (int y = 0; y < thumb.height; ++y)
    for (int x = 0; x < thumb.width; ++x) {
      if (thumb.pixel(x, y) != accent) continue;
      ++want;
      const int wx = static_cast<int>(lcd.min.x + (x + 0.5f) * s), wy = static_cast<int>(lcd.min.y + (y + 0.5f) * s);
      found += window.pixel(wx, wy) == accent;
    }
  return want ? static_cast<double>(found) / want : 0;
}

class PlayShot : public testing::Test {
 protected:
  void SetUp() override {
    if (!::getenv("DISPLAY") && !::getenv("SDL_VIDEODRIVER")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    fs::create_directories(kShots);
  }
  desktop_test::Ran vrel2(std::vector<std::string> args) {
    desktop_test::RunOptions options;
    desktop_test::add_private_home(options, home_.path());
    return desktop_test::run_program(test_paths::value("VREL2_PATH"), args, options);
  }
  fs::path only_save() const {
    const fs::path saves = home_.path() / "data" / "vrel2-desktop" / "saves";
    return fs::directory_iterator(saves)->path();
  }
  pocklet_test::ScratchDir home_{"vrel2-playshot"};
};

TEST_F(PlayShot, TheFirmwaresScreenInTheDeviceAndInFullscreen) {
  const fs::path png = kShots / "vrel2_play_screen.png";
  const auto ran = vrel2({"--play", "Oriela", "--shot", png.string(), "--shot-frames", "90"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  auto picture = platform::gui::read_png(png);
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width, 800);
  auto thumb = platform::gui::read_png(only_save() / "thumb.png");
  ASSERT_TRUE(thumb) << "the save wrote its thumbnail at the close";

  const desktop::DeviceLayout l = window_layout();
  EXPECT_GT(accent_match(*picture, *thumb, l.lcd), 0.8) << "the firmware's screen fills the LCD rectangle";
  // The bar: its light fill over the backdrop at the left, the USB chip green at the right edge.
  const Rgb bar = gui_test::at(*picture, 400, 6);
  EXPECT_GT(bar.r + bar.g + bar.b, 3 * 225) << "light bar";
  int green = 0;
  for (int x = 740; x < 792; ++x) green += gui_test::near(gui_test::at(*picture, x, 18), {0x0D, 0x94, 0x64}, 12);
  EXPECT_GT(green, 10) << "USB chip, on: the cable is plugged by default";
  // The body's light face beside the screen, the bezel's dark edge around it, and the buttons'
  // pale faces (not pressed) at their places.
  const Rgb face = gui_test::at(*picture, static_cast<int>(l.body.min.x + 60), static_cast<int>(l.body.max.y - 30));
  EXPECT_GT(face.b, 220);
  EXPECT_GT(face.g, 200);
  const Rgb bezel = gui_test::at(*picture, static_cast<int>(l.lcd.min.x - 6), static_cast<int>(l.lcd.max.y + 6));
  EXPECT_LT(bezel.r + bezel.g + bezel.b, 3 * 60);
  for (const auto& b : desktop::on_screen_buttons(l)) {
    const ImVec2 c = centre(b);
    // Beside the glyph: the face is a pale blue.
    const Rgb at = gui_test::at(*picture, static_cast<int>(c.x + b.rect.width() * 0.3f), static_cast<int>(c.y + 2));
    EXPECT_TRUE(at.b > 200 && at.r > 170 && at.r < at.b) << b.label << " " << at.r << "," << at.g << "," << at.b;
  }

  // Fullscreen: the screen alone, 7 points per pixel, centred on black.
  const fs::path full = kShots / "vrel2_play_fullscreen.png";
  const auto again = vrel2({"--play", "Oriela", "--shot", full.string(), "--shot-frames", "60", "--shot-ui", "fullscreen"});
  ASSERT_EQ(again.status, 0) << again.err;
  auto full_picture = platform::gui::read_png(full);
  ASSERT_TRUE(full_picture);
  thumb = platform::gui::read_png(only_save() / "thumb.png");
  ASSERT_TRUE(thumb);
  const desktop::Rect lcd = desktop::fullscreen_lcd_rect({{0, 0}, {800, 500}}, true);
  EXPECT_GT(accent_match(*full_picture, *thumb, lcd), 0.8);
  for (const auto& [x, y] : {std::pair{0, 0}, {799, 499}, {static_cast<int>(lcd.min.x) - 2, 250},
                            {static_cast<int>(lcd.max.x) + 2, 250}, {400, static_cast<int>(lcd.min.y) - 2}})
    EXPECT_EQ(full_picture->pixel(x, y), 0x000000FFu) << x << "," << y;
  EXPECT_NE(full_picture->pixel(static_cast<int>(lcd.min.x) + 2, static_cast<int>(lcd.min.y) + 2), 0x000000FFu)
      << "the screen's own dark blue, not the black around it";
}

TEST_F(PlayShot, EachScreenSizeShowsTheScreenAtItsScaleInTheWindowItAsksFor) {
  for (unsigned n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    const ImVec2 size = screen_size_window(n);
    const fs::path png = kShots / fmt::format("vrel2_play_scale_{}.png", n);
    const auto ran = vrel2({"--play", "Jub", "--shot", png.string(), "--shot-frames", "20", "--shot-size",
                            fmt::format("{}x{}", size.x, size.y)});
    ASSERT_EQ(ran.status, 0) << ran.err;
    auto picture = platform::gui::read_png(png);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, static_cast<int>(size.x));
    EXPECT_EQ(picture->height, static_cast<int>(size.y));
    EXPECT_EQ(shown_scale(*picture), std::optional<int>(static_cast<int>(n)));
  }
}

// The program's standard error, read line by line while it runs.
class LogReader {
 public:
  explicit LogReader(int fd) : fd_(fd), thread_([this] { read_all(); }) {}
  ~LogReader() {
    thread_.join();
    ::close(fd_);
  }
  // The index of the first line from `from` on that holds `text`, once it arrived.
  std::optional<std::size_t> wait_for(std::string_view text, std::size_t from, std::chrono::seconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].find(text) != std::string::npos) return (found = i).has_value();
      return done_;
    });
    return found;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::string all() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  void read_all() {
    std::string partial;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      partial.append(buffer, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1))
        lines_.push_back(partial.substr(0, nl));
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool done_ = false;
  std::thread thread_;
};

class PlayInput : public gui_test::XWindowTest {
 protected:
  void start() {
    shots_ = kShots;
    shot_prefix_ = "vrel2_";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::SpawnOptions options;
    options.stderr_fd = fds[1];
    options.extra_env = {"POCKLET_TESSARINE_HOME=" + root_.string(), "SDL_AUDIODRIVER=dummy",
                         "VREL2_USB_DIR=" + (root_ / "usb").string(), "VREL2_IR_DIR=" + (root_ / "ir").string(),
                         "POCKLET_LOG=warn,desktop::buttons=debug", "NO_COLOR=1"};
    launch({test_paths::value("VREL2_PATH"), "--play", "Jub"}, options, "Vrel2 Desktop: Jub");
    ::close(fds[1]);
    log_ = std::make_unique<LogReader>(fds[0]);
  }
  void TearDown() override {
    program_.kill_and_reap();
    log_.reset();
    XWindowTest::TearDown();
  }
  void xdo(const std::string& args) { gui_test::run("xdotool " + args); }
  // Waits until the window shows the device (the D-pad's pale face at its place).
  void wait_for_device(ImVec2 up) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const Image shown = grab("");
      if (shown.width == 800) {
        const Rgb c = gui_test::at(shown, static_cast<int>(up.x + 10), static_cast<int>(up.y + 10));
        if (c.b > 200 && c.r > 170 && c.r < c.b) return;
      }
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "the play screen did not show";
  }
  std::size_t expect_word(std::string_view word, std::size_t from) {
    const auto at = log_->wait_for(fmt::format("button word {}", word), from);
    EXPECT_TRUE(at) << "no " << word << " after line " << from << ":\n" << log_->all();
    return at ? *at + 1 : from;
  }
  std::unique_ptr<LogReader> log_;
};

TEST_F(PlayInput, AClickOnDpadUpHoldsBitZeroUntilReleaseAndAKeyTapPressesAndReleases) {
  start();
  const auto buttons = desktop::on_screen_buttons(window_layout());
  const ImVec2 up = centre(buttons[0]);
  wait_for_device(up);

  xdo(fmt::format("mousemove --window {} {} {} mousedown 1", window_, static_cast<int>(up.x), static_cast<int>(up.y)));
  std::size_t next = expect_word("0x0001", 0);
  // Dragged off the device, the button stays held (and drawn pressed: the accent blue).
  xdo(fmt::format("mousemove --window {} 400 490", window_));
  xdo(fmt::format("windowfocus --sync {}", window_));
  // A key of another button while the mouse still holds: both bits, so frames ran meanwhile.
  xdo("keydown a");
  next = expect_word("0x1001", next);
  const Image held = grab("dpad_held_off_button");
  const Rgb face = gui_test::at(held, static_cast<int>(up.x + 10), static_cast<int>(up.y + 11));
  EXPECT_TRUE(face.b > 180 && face.r < 80) << "drawn pressed: " << face.r << "," << face.g << "," << face.b;
  xdo("keyup a");
  next = expect_word("0x0001", next);
  xdo("mouseup 1");
  next = expect_word("0x0000", next);

  // A tap with no pause between press and release: one frame pressed, the next released.
  xdo("keydown Up keyup Up");
  next = expect_word("0x0001", next);
  next = expect_word("0x0000", next);
  // Two taps in a row: each key is down for a frame of its own (one key's release may share a
  // frame with the next key's press).
  xdo("keydown Right keyup Right keydown Left keyup Left");
  next = expect_word("0x0008", next);
  next = expect_word("0x0004", next);
  expect_word("0x0000", next);
}

// Where the bar's titles and the View menu's items are in the 800 x 500 window: the play
// screen laid out headless with the same fonts, theme and save name, its items found by hovering.
struct BarPlaces {
  ImVec2 device, view, screen_size, size_3;
  float bar = 0;
};

BarPlaces bar_places() {
  desktop_test::ScreenHarness harness({800, 500});
  const desktop::Bindings bindings = desktop::default_bindings();
  desktop::PlayView view;
  view.bar.name = "Jub";
  view.bar.accent = desktop::character_accent("Jub");
  view.device.bindings = &bindings;
  const auto draw = [&] { desktop::play_screen(harness.ctx(), view); };
  const auto frame = [&] { harness.frame(draw); };
  const auto find = [&](ImGuiWindow* w, std::string_view label) {
    const ImGuiID id = w->GetID(std::string(label).c_str());
    for (float y = w->Pos.y + 3; y < w->Pos.y + w->Size.y - 2; y += 4)
      for (float x = w->Pos.x + 3; x < w->Pos.x + w->Size.x - 2; x += 6) {
        ImGui::GetIO().MousePos = {x, y};
        frame();
        if (ImGui::GetCurrentContext()->HoveredId == id) return ImVec2{x, y};
      }
    ADD_FAILURE() << "no " << label;
    return ImVec2{};
  };
  BarPlaces places;
  frame();
  harness.frame([&] { places.bar = desktop::top_bar_height(); });
  ImGuiWindow* bar = desktop_test::ScreenHarness::window_named("##play-bar");
  places.device = find(bar, "Device");
  places.view = find(bar, "View");
  harness.click(places.view, draw);
  ImGuiWindow* menu = desktop_test::ScreenHarness::open_popup();
  if (!menu) {
    ADD_FAILURE() << "the View menu did not open";
    return places;
  }
  places.screen_size = find(menu, "Screen size");
  frame();
  ImGuiWindow* sizes = desktop_test::ScreenHarness::open_popup();
  if (!sizes || sizes == menu) {
    ADD_FAILURE() << "the Screen size submenu did not open";
    return places;
  }
  places.size_3 = find(sizes, desktop::screen_size_label(3));
  return places;
}

// Pixels of a rectangle that differ by more than `by` in a channel between two pictures.
int changed(const Image& a, const Image& b, int x0, int y0, int x1, int y1, int by = 40) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const Rgb p = gui_test::at(a, x, y), q = gui_test::at(b, x, y);
      n += std::abs(p.r - q.r) > by || std::abs(p.g - q.g) > by || std::abs(p.b - q.b) > by;
    }
  return n;
}

class PlayBar : public PlayInput {
 protected:
  void click_at(ImVec2 p) {
    xdo(fmt::format("mousemove --window {} {} {} click 1", window_, static_cast<int>(p.x), static_cast<int>(p.y)));
  }
  // Captures until `ready` holds for the picture.
  std::optional<Image> wait_for(const std::string& name, const std::function<bool(const Image&)>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    Image last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = grab("");
      if (last.width > 0 && ready(last)) {
        grab(name);
        return last;
      }
      std::this_thread::sleep_for(150ms);
    }
    ADD_FAILURE() << name << ": the window did not get there";
    return std::nullopt;
  }
  // Navy menu text just below the bar, under a title.
  static int menu_text_below(const Image& img, ImVec2 title, float bar) {
    return gui_test::count_near(img, static_cast<int>(title.x) - 10, static_cast<int>(bar) + 2,
                                static_cast<int>(title.x) + 140, static_cast<int>(bar) + 40, {0x0E, 0x2A, 0x3F}, 40);
  }
};

TEST_F(PlayBar, MenusOpenBelowTheBarAndASecondClickOnTheTitleClosesThem) {
  const BarPlaces places = bar_places();
  start();
  const auto buttons = desktop::on_screen_buttons(window_layout());
  wait_for_device(centre(buttons[0]));
  const Image closed = grab("bar_closed");
  ASSERT_EQ(menu_text_below(closed, places.view, places.bar), 0);

  for (const ImVec2 title : {places.view, places.device}) {
    SCOPED_TRACE(title.x);
    click_at(title);
    auto open = wait_for("bar_menu_open", [&](const Image& img) { return menu_text_below(img, title, places.bar) > 20; });
    ASSERT_TRUE(open);
    // The bar itself stays uncovered: its row right of the title is as it was.
    const int x0 = static_cast<int>(title.x) + 40;
    EXPECT_LT(changed(closed, *open, x0, 4, x0 + 140, static_cast<int>(places.bar) - 4), 20);

    click_at(title);
    auto shut = wait_for("bar_menu_closed", [&](const Image& img) {
      return img.width == 800 && menu_text_below(img, title, places.bar) == 0;
    });
    ASSERT_TRUE(shut) << "the second click closed the menu and chose nothing";
    EXPECT_EQ(shut->height, 500);
    // The titles right of it as before (the bar's right end may show "Saved ✓" meanwhile).
    EXPECT_LT(changed(closed, *shut, x0, 4, x0 + 140, static_cast<int>(places.bar) - 4), 20) << "the bar as before";
  }

  // View > Screen size > 3x: the window takes the size of the device at scale 3 under the bar.
  click_at(places.view);
  ASSERT_TRUE(wait_for("bar_view_open", [&](const Image& img) { return menu_text_below(img, places.view, places.bar) > 20; }));
  xdo(fmt::format("mousemove --window {} {} {}", window_, static_cast<int>(places.screen_size.x),
                  static_cast<int>(places.screen_size.y)));
  ASSERT_TRUE(wait_for("bar_sizes_open", [&](const Image& img) {
    const Rgb c = gui_test::at(img, static_cast<int>(places.size_3.x), static_cast<int>(places.size_3.y));
    return c.r > 200 && c.g > 200 && c.b > 200;  // the submenu's light card under the item
  }));
  click_at(places.size_3);
  const ImVec2 want = screen_size_window(3);
  auto resized = wait_for("bar_size_3", [&](const Image& img) {
    return img.width == static_cast<int>(want.x) && img.height == static_cast<int>(want.y) && shown_scale(img);
  });
  ASSERT_TRUE(resized);
  EXPECT_EQ(shown_scale(*resized), std::optional<int>(3));
}

TEST_F(PlayBar, CtrlQClosesTheWindowThroughItsCloseStep) {
  start();
  const auto buttons = desktop::on_screen_buttons(window_layout());
  wait_for_device(centre(buttons[0]));
  xdo(fmt::format("windowfocus --sync {}", window_));
  xdo("key --delay 0 ctrl+q");
  const auto status = wait_exit(60s);
  ASSERT_TRUE(status) << "still running after Ctrl+Q";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The close step ended the session: the save's record has its last play, the thread its
  // final snapshot.
  const fs::path saves = root_ / "data" / "vrel2-desktop" / "saves";
  const fs::path save = fs::directory_iterator(saves)->path();
  std::ifstream record(save / "save.toml");
  const std::string text{std::istreambuf_iterator<char>(record), {}};
  EXPECT_EQ(text.find("last_played_unix = 0\n"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(save / "state.snapshot"));
}

}  // namespace
