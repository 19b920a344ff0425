// The launcher's window under a private X server: the splash, the panel after the check ended
// offline and up to date, each modal and the repair window, captured as screenshots (kept in
// the build folder) and checked by their colours at the places they are drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "../platform-gui/private_x_server.hpp"
#include "game-launcher-gui/frame_debug.hpp"
#include "game-launcher-gui/launcher_app.hpp"
#include "game-launcher-gui/launcher_main.hpp"
#include "scratch/scratch.hpp"
#include "test-paths/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace game_launcher_gui;
using platform::gui::Image;
namespace outcome = game_launcher::update_outcome;

constexpr float kPx = 1.2f;  // window pixels per point

struct Rgb {
  int r, g, b;
};
Rgb at(const Image& image, float x_pt, float y_pt) {
  const std::uint32_t p = image.pixel(static_cast<int>(x_pt * kPx), static_cast<int>(y_pt * kPx));
  return {static_cast<int>(p >> 24), static_cast<int>(p >> 16 & 0xFF), static_cast<int>(p >> 8 & 0xFF)};
}
std::ostream& operator<<(std::ostream& out, Rgb c) { return out << "(" << c.r << ", " << c.g << ", " << c.b << ")"; }
bool near(Rgb c, Rgb want, int tolerance = 8) {
  return std::abs(c.r - want.r) <= tolerance && std::abs(c.g - want.g) <= tolerance &&
         std::abs(c.b - want.b) <= tolerance;
}
// How many pixels of the row (in points) have this colour.
int count_in_row(const Image& image, float y_pt, Rgb want, float x0 = 0, float x1 = 760) {
  int n = 0;
  for (float x = x0; x < x1; x += 1.0f / kPx) n += near(at(image, x, y_pt), want);
  return n;
}
// The first row from the top, at column x, with this colour (-1 when none).
float first_row(const Image& image, float x_pt, Rgb want) {
  for (float y = 0; y < 404; y += 1.0f / kPx)
    if (near(at(image, x_pt, y), want)) return y;
  return -1;
}

class LauncherWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    x_.use_for_this_process();
    env_.set("POCKLET_TESSARINE_HOME", (scratch_.path() / "home").string());
    env_.set("POCKLET_FRAME_DEBUG", std::nullopt);
  }

  // Runs the window until `ready` has held for two frames (the second shows the state), then
  // captures it to shots/<name>.png. `setup` runs once on the application before its first
  // frame; `messages` are what the update check sends.
  Image run(const std::string& name, std::vector<game_launcher::UpdateMessage> messages, bool keep_check_open,
            const std::function<void(LauncherApp&)>& setup, const std::function<bool(LauncherApp&)>& ready) {
    game_launcher_gui::testing::reset_frame_debug();
    auto [tx, rx] = common::channel<game_launcher::UpdateMessage>();
    for (auto& m : messages) (void)tx.send(std::move(m));
    std::optional<game_launcher::UpdateSender> open;
    if (keep_check_open) open = std::move(tx);
    LauncherHandover handover;
    handover.update_rx = std::move(rx);
    handover.install_root = scratch_.path() / "root";
    LauncherServices services;
    services.start_update_check = [](const fs::path&) {
      auto [t, r] = common::channel<game_launcher::UpdateMessage>();
      (void)t.send(game_launcher::update_message::Checking{});
      return std::move(r);  // the sender goes: the check "stops unexpectedly"
    };
    LauncherApp* app = nullptr;
    Image shot;
    int held = 0;
    auto options = launcher_window_options();  // as the program opens it, its kept UI layer included
    options.fixed_time_step = true;
    options.test_hook = [&](platform::gui::TestFrame& frame) {
      held = ready(*app) ? held + 1 : 0;
      if (held >= 2 || frame.index > 600) {
        shot = frame.capture();
        frame.exit = true;
      }
    };
    auto result = platform::gui::run_event_loop(options, [&](platform::gui::CreationContext& creation) {
      auto made = std::make_unique<LauncherApp>(creation, std::move(handover), services);
      app = made.get();
      if (setup) setup(*app);
      return made;
    });
    EXPECT_TRUE(result) << (result ? "" : result.error());
    EXPECT_GE(held, 2) << name << ": the state was never reached";
    fs::create_directories(test_paths::value("SHOT_DIR"));
    (void)platform::gui::write_png(fs::path(test_paths::value("SHOT_DIR")) / (name + ".png"), shot);
    return shot;
  }

  static bool splash_gone(LauncherApp& app) { return app.splash().kind == SplashPhase::Kind::Gone; }

  gui_test::PrivateXServer x_;
  pocklet_test::ScratchDir scratch_{"launcher-window"};
  pocklet_test::ScopedEnv env_;
};

TEST_F(LauncherWindow, SplashCoversTheWindowWhileTheCheckRuns) {
  int frames = 0;
  const Image shot = run("splash", {game_launcher::update_message::Checking{}}, true, nullptr,
                         [&](LauncherApp&) { return ++frames > 20; });
  ASSERT_GT(shot.width, 0);
  // The pale gradient reaches white at the bottom; the title in its ink above the status line.
  const Rgb bottom = at(shot, 30, 400);
  EXPECT_GT(bottom.r, 235);
  EXPECT_GT(bottom.b, 245);
  EXPECT_GT(count_in_row(shot, 282, {18, 68, 102}, 250, 510), 3) << "POCKLET TESSARINE in (18, 68, 102)";
  // Both title buttons are drawn over the splash: close at x1 - 16, minimise at x1 - 42.
  EXPECT_TRUE(near(at(shot, 760 - 16, 13 + 5), {214, 45, 120}, 40)) << "the close button " << at(shot, 760 - 16, 13 + 5);
  EXPECT_GT(at(shot, 760 - 42 - 5, 13 + 4).b, 150) << "the minimise button is blue";
}

TEST_F(LauncherWindow, PanelAfterTheCheckEndedOfflineAndUpToDate) {
  const struct {
    const char* name;
    game_launcher::UpdateOutcome outcome;
    Rgb dot;
  } cases[] = {{"panel-offline", outcome::Offline{"connection refused"}, {240, 184, 72}},
               {"panel-up-to-date", outcome::UpToDate{}, {0, 150, 70}}};
  for (const auto& c : cases) {
    float bottom = 0;
    const Image shot = run(c.name, {game_launcher::UpdateFinished{c.outcome}}, false, nullptr, [&](LauncherApp& app) {
      bottom = app.account_card_bottom();
      return splash_gone(app);
    });
    ASSERT_GT(shot.width, 0);
    ASSERT_GT(bottom, 300) << "the account card's bottom";
    // The dark status bar ends at the account card's bottom, its dot in the state's colour.
    EXPECT_TRUE(near(at(shot, 600, bottom - 2.5f), {12, 22, 48}, 4)) << c.name;
    // (The right column's frame has a 10-point margin; the dot's cell starts 10 points in.)
    EXPECT_TRUE(near(at(shot, 281 + 10 + 10 + 3.5f, bottom - 14), c.dot, 12))
        << c.name << at(shot, 281 + 10 + 10 + 3.5f, bottom - 14);
    // The splash is gone: the title bar's pale gradient and the left column's blue tag show.
    const Rgb bar = at(shot, 200, 6);
    EXPECT_GT(bar.r, 220) << bar;
    EXPECT_GT(bar.b, 240) << bar;
    EXPECT_GT(first_row(shot, 40, {52, 130, 246}), 0) << "the Launch Game tag";
  }
}

TEST_F(LauncherWindow, EachModalShowsItsCard) {
  const struct {
    const char* name;
    std::function<void(LauncherApp&)> open;
    Rgb mark;  // a colour only this modal's content shows
  } cases[] = {
      {"modal-create-account",
       [](LauncherApp& app) {
         auto& form = app.modal().emplace<CreateAccountForm>();
         form.username = "ada";
         form.password = form.confirm = "secret";
         form.status = widgets::FormStatus{false, "Username must be 4-15 characters"};
       },
       {0, 150, 70}},
      {"modal-change-password",
       [](LauncherApp& app) {
         auto& form = app.modal().emplace<ChangePasswordForm>();
         form.username = "ada lovelace";
         form.old_password = "old";
         form.new_password = form.confirm = "newer";
         form.status = widgets::FormStatus{true, "Password changed"};
       },
       {52, 130, 246}},  // the enabled Change button
      {"modal-error",
       [](LauncherApp& app) {
         app.modal() = ErrorModal{"Couldn't Start vrel2",
                                  "Could not start vrel2.\n\n/tmp/root/Vrel2/vrel2\n\nNo such file or directory"};
       },
       {214, 45, 120}},
      {"modal-about", [](LauncherApp& app) { app.modal() = AboutModal{}; }, {52, 130, 246}},  // its OK button
  };
  for (const auto& c : cases) {
    const Image shot = run(c.name, {game_launcher::UpdateFinished{outcome::UpToDate{}}}, false, c.open, splash_gone);
    ASSERT_GT(shot.width, 0);
    // The card is 300 points wide around the centre: its blue tag heads it.
    const float tag = first_row(shot, 520, {52, 130, 246});
    EXPECT_GT(tag, 26) << c.name;
    // The backdrop dims what lies beside the card.
    EXPECT_LT(at(shot, 100, 395).r + 0, 240) << c.name;
    int marks = 0;
    for (float y = tag + 30; y < 404; y += 1) marks += count_in_row(shot, y, c.mark, 230, 530);
    EXPECT_GT(marks, 10) << c.name << ": its own colour in the card";
  }
}

// The account service's reply under the form's buttons stays inside the 300-point card: an
// ordinary reply and a word longer than the card wrap, each line break starts a line, and the
// longest reply ends after a few lines.
TEST_F(LauncherWindow, AccountReplyWrapsInsideTheCardAndKeepsItsLineBreaks) {
  const struct {
    const char* name;
    std::string reply;
    int lines;
  } cases[] = {
      {"form-reply-80", "The account service is busy right now. Please try again in a few minutes. Thanks", 2},
      {"form-reply-long-word", "Unexpected reply: " + std::string(60, 'W'), 3},
      {"form-reply-line-breaks", "line one\nline two\nline three", 3},
      // A reply of the most the client takes stops at the row's last line, the card in the window.
      {"form-reply-too-long", [] {
         std::string text;
         while (text.size() < game_launcher::kMaxAccountReplyBytes - 64) text += "Something went wrong. ";
         return text;
       }(), static_cast<int>(widgets::kMaxStatusLines)},
  };
  // The failed reply's red (214, 45, 120) over the card, whole or blended at a glyph's edge;
  // nothing else in the form is red.
  const auto red = [](Rgb c) { return c.r - c.g > 70 && c.r - c.b > 30; };
  const auto reds = [&](const Image& shot, float y, float x0, float x1) {
    int n = 0;
    for (float x = x0; x < x1; x += 1.0f / kPx) n += red(at(shot, x, y));
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image shot = run(c.name, {game_launcher::UpdateFinished{outcome::UpToDate{}}}, false,
                           [&](LauncherApp& app) {
                             auto& form = app.modal().emplace<CreateAccountForm>();
                             form.status = widgets::FormStatus{false, c.reply};
                           },
                           splash_gone);
    ASSERT_GT(shot.width, 0);
    // Rows of the reply (red inside the card's 300 points), each a band of rows per line.
    int outside = 0, bands = 0;
    bool in_band = false;
    for (float y = 26; y < 404; y += 1.0f / kPx) {
      const bool reply_row = reds(shot, y, 230, 530) > 0;
      if (reply_row) outside += reds(shot, y, 0, 229) + reds(shot, y, 531, 760);
      if (reply_row && !in_band) ++bands;
      in_band = reply_row;
    }
    EXPECT_EQ(outside, 0) << "reply pixels beside the card";
    EXPECT_EQ(bands, c.lines) << "lines of the reply";
  }
}

// An error naming a long path (an install folder deep in others) stays in the window: the
// card is no taller than the window holds, its tag above and its OK button below the text
// both in sight.
TEST_F(LauncherWindow, ALongErrorStaysInsideTheWindow) {
  std::string deep = "/home/someone";
  while (deep.size() < 3000) deep += "/a-folder-with-a-long-name";
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"modal-error-long-path", "Could not start vrel2.\n\n" + deep + "/Vrel2/vrel2\n\nNo such file or directory"},
      {"modal-error-many-lines", [] {
         std::string text;
         for (int i = 1; i <= 60; ++i) text += "line " + std::to_string(i) + "\n";
         return text + "the end";
       }()},
  };
  // The card's blue: its tag at the top and its OK button at the bottom (nothing else in it is
  // blue); the message's ink (18, 68, 102).
  const auto blue = [](Rgb c) { return near(c, {52, 130, 246}, 30); };
  const auto ink = [](Rgb c) { return near(c, {18, 68, 102}, 40); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image shot = run(c.name, {game_launcher::UpdateFinished{outcome::UpToDate{}}}, false,
                           [&](LauncherApp& app) { app.modal() = ErrorModal{"Couldn't Start vrel2", c.message}; },
                           splash_gone);
    ASSERT_GT(shot.width, 0);
    // Bands of blue rows in the card's middle (a gap of a few rows, at a rounded edge, inside
    // one): the tag, then the OK button, both whole.
    std::vector<std::pair<float, float>> bands;
    int ink_rows = 0;
    for (float y = 0; y < 404; y += 1.0f / kPx) {
      int blues = 0, inks = 0;
      for (float x = 240; x < 520; x += 1.0f / kPx) blues += blue(at(shot, x, y));
      for (float x = 230; x < 530; x += 1.0f / kPx) inks += ink(at(shot, x, y));
      ink_rows += inks > 0;
      if (blues <= 40) continue;
      if (!bands.empty() && y - bands.back().second <= 4) bands.back().second = y;
      else bands.emplace_back(y, y);
    }
    std::erase_if(bands, [](const auto& band) { return band.second - band.first < 10; });
    if (bands.size() != 2) {
      ADD_FAILURE() << "blue bands: " << bands.size() << ", not the tag and the OK button";
      continue;
    }
    const float first_blue = bands.front().first, last_blue = bands.back().second;
    EXPECT_GT(first_blue, 26) << "the tag is below the title bar";
    EXPECT_LT(last_blue, 403) << "the OK button ends inside the window";
    EXPECT_GT(ink_rows, 20) << "the message is shown";
  }
}

TEST_F(LauncherWindow, RepairWindowStaysOverTheSplash) {
  const Image shot = run("repair", {game_launcher::UpdateFinished{outcome::RepairFailed{"cannot replace Vrel2/vrel2"}}},
                         false, nullptr, [&](LauncherApp& app) {
                           return app.update_view().kind == UpdateStateKind::RepairNeeded;
                         });
  ASSERT_GT(shot.width, 0);
  // The splash stays (opaque) and the repair window sits on it at the centre, in the
  // toolkit's light window colour.
  EXPECT_GT(count_in_row(shot, 202, {240, 240, 240}, 150, 610), 50);
}

// The frame-debug log goes to the private runtime folder and is opened without following a
// symbolic link: a link planted under its name is not written through.
TEST_F(LauncherWindow, FrameDebugLinesGoToTheRuntimeFolderNeverThroughALink) {
  const fs::path runtime = scratch_.path() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  env_.set("TMPDIR", runtime.string());
  env_.set("POCKLET_FRAME_DEBUG", "1");
  int frames = 0;
  run("frame-debug", {game_launcher::update_message::Checking{}}, true, nullptr,
      [&](LauncherApp&) { return ++frames > 12; });
  const std::string log = [&] {
    std::ifstream in(runtime / "pocklet_frame_debug.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_NE(log.find("frame 0: t="), std::string::npos) << log;
  EXPECT_NE(log.find("frame 9: t="), std::string::npos) << log;
  EXPECT_EQ(log.find("frame 10: t="), std::string::npos) << "only the first ten frames while the splash is up";

  fs::remove(runtime / "pocklet_frame_debug.log");
  const fs::path target = scratch_.path() / "elsewhere.txt";
  { std::ofstream(target) << "kept\n"; }
  fs::create_symlink(target, runtime / "pocklet_frame_debug.log");
  frames = 0;
  run("frame-debug-link", {game_launcher::update_message::Checking{}}, true, nullptr,
      [&](LauncherApp&) { return ++frames > 3; });
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept\n") << "written through the link";
}

// The frame-debug pictures: frames 0 to 4 ask for theirs while the splash is up, and each is
// written (binary PPM of the window's pixels) under the number of the frame it arrived in;
// once the splash has left its first phase, the next 60 frames ask too.
TEST_F(LauncherWindow, FrameDebugWritesThePicturesOfItsFrames) {
  const fs::path runtime = scratch_.path() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  env_.set("TMPDIR", runtime.string());
  env_.set("POCKLET_FRAME_DEBUG", "1");
  const fs::path pictures = runtime / "pocklet_frames";
  auto picture = [&](int frame) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%05d.ppm", frame);
    return pictures / name;
  };
  int frames = 0;
  const Image shot = run("frame-debug-pictures", {game_launcher::update_message::Checking{}}, true, nullptr,
                         [&](LauncherApp&) { return ++frames > 12; });
  for (int n = 1; n <= 5; ++n) EXPECT_TRUE(fs::exists(picture(n))) << n;
  EXPECT_FALSE(fs::exists(picture(0))) << "a picture arrives a frame after it was asked for";
  EXPECT_FALSE(fs::exists(picture(6))) << "only the first five while the splash is up";
  // The picture is the window as drawn: the splash's pale blue at the top, size and all.
  std::ifstream in(picture(5), std::ios::binary);
  const std::string ppm(std::istreambuf_iterator<char>(in), {});
  const std::string header = "P6\n" + std::to_string(shot.width) + " " + std::to_string(shot.height) + "\n255\n";
  ASSERT_EQ(ppm.size(), header.size() + static_cast<std::size_t>(shot.width * shot.height * 3));
  EXPECT_EQ(ppm.substr(0, header.size()), header);
  const std::size_t at = header.size() + (static_cast<std::size_t>(shot.width) * 60 + 100) * 3;
  const Rgb top{static_cast<unsigned char>(ppm[at]), static_cast<unsigned char>(ppm[at + 1]),
                static_cast<unsigned char>(ppm[at + 2])};
  EXPECT_TRUE(near(top, {222, 239, 255}, 20)) << top;

  fs::remove_all(pictures);
  frames = 0;
  run("frame-debug-pictures-after-splash", {game_launcher::UpdateFinished{outcome::UpToDate{}}}, false, nullptr,
      [&](LauncherApp&) { return ++frames > 70; });
  // The check ended in frame 0, so the splash left its first phase in frame 1: frames 1 to 60
  // ask, and their pictures arrive in frames 2 to 61.
  EXPECT_TRUE(fs::exists(picture(61)));
  EXPECT_FALSE(fs::exists(picture(62)));
  EXPECT_EQ(std::distance(fs::directory_iterator(pictures), fs::directory_iterator{}), 61);
}

// The launcher keeps its UI as a layer (a frame whose draw data did not change lays the kept
// picture again, one that changed some vertices redraws their rectangle): through the splash's
// fade and on the panel under its moving background every frame is the picture of drawing the
// UI each frame. The two round differently: the window rounds to 8 bits after every translucent
// paint, the layer after every paint over transparent and once more where it is laid, so they
// may be a level apart for each translucent paint stacked on a pixel (the fading splash over
// glass cards over their shadows: 6 measured). A clip or a paint that differs is far more.
// Single-sample: the test's X server keeps one sample of a multisampled window instead of
// averaging them, so its picture is no reference for the layer's averaged samples.
TEST_F(LauncherWindow, KeptUiLayerGivesThePictureOfDrawingEachFrame) {
  ASSERT_TRUE(launcher_window_options().reuse_unchanged_ui);
  const auto pictures = [&](bool kept) {
    game_launcher_gui::testing::reset_frame_debug();
    auto [tx, rx] = common::channel<game_launcher::UpdateMessage>();
    (void)tx.send(game_launcher::UpdateFinished{outcome::UpToDate{}});
    LauncherHandover handover;
    handover.update_rx = std::move(rx);
    handover.install_root = scratch_.path() / "root";
    LauncherApp* app = nullptr;
    std::vector<Image> taken;
    int after_splash = 0;
    auto options = launcher_window_options();
    options.reuse_unchanged_ui = kept;
    options.msaa_samples = 0;
    options.fixed_time_step = true;
    options.test_hook = [&](platform::gui::TestFrame& frame) {
      frame.animate = true;
      if (splash_gone(*app)) ++after_splash;
      if (frame.index % 7 == 3 || after_splash == 1) taken.push_back(frame.capture());
      frame.exit = after_splash > 30 || frame.index > 600;
    };
    auto result = platform::gui::run_event_loop(options, [&](platform::gui::CreationContext& creation) {
      auto made = std::make_unique<LauncherApp>(creation, std::move(handover), LauncherServices{});
      app = made.get();
      return made;
    });
    EXPECT_TRUE(result) << (result ? "" : result.error());
    EXPECT_GT(after_splash, 30) << "the splash never went";
    return taken;
  };
  const std::vector<Image> kept = pictures(true), drawn = pictures(false);
  ASSERT_EQ(kept.size(), drawn.size());
  ASSERT_GT(kept.size(), 8u);
  for (std::size_t f = 0; f < kept.size(); ++f) {
    ASSERT_EQ(kept[f].rgba.size(), drawn[f].rgba.size());
    int largest = 0;
    for (std::size_t i = 0; i < kept[f].rgba.size(); ++i)
      largest = std::max(largest, std::abs(kept[f].rgba[i] - drawn[f].rgba[i]));
    EXPECT_LE(largest, 8) << "picture " << f;
  }
}

}  // namespace
