// The sync window on a real X server (Xvfb): each screen is captured after its colours have
// settled, kept as a PNG under the build folder, and checked by the colours and places the
// window's design gives (title strip, close and minimise discs, heading bars, buttons,
// modal backdrop and card) rather than by whole-image hashes.
#include "platform/gui/gl.hpp"
#include "gui-kit/grid.hpp"
#include "pocklet-sync-gui/sync_app.hpp"
#include "test_worker.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

#include "../platform-gui/private_x_server.hpp"
#include "test-paths/test_paths.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

// Windows of this program live on their own X server.
const auto* const kPrivateX = ::testing::AddGlobalTestEnvironment(new gui_test::PrivateXEnvironment);

namespace pocklet_sync_gui::testing {
namespace {

using platform::gui::Image;
using pocklet_sync::SyncEvent;

struct Rgb {
  int r, g, b;
};
Rgb at(const Image& img, int x, int y) {
  const std::uint32_t p = img.pixel(x, y);
  return {static_cast<int>(p >> 24), static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF)};
}
bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}
// The first row in [y0, y1) whose pixel at x is within `tolerance` of `want`, or -1.
int find_row(const Image& img, int x, int y0, int y1, Rgb want, int tolerance) {
  for (int y = y0; y < y1; ++y)
    if (near(at(img, x, y), want, tolerance)) return y;
  return -1;
}
int count_near(const Image& img, int x0, int y0, int x1, int y1, Rgb want, int tolerance) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += near(at(img, x, y), want, tolerance);
  return n;
}
bool red_disc(Rgb c) { return c.r > c.g + 60 && c.r > c.b + 40; }
bool blue_dominant(Rgb c) { return c.b > c.r + 60 && c.b > 150; }

struct Shot {
  Image image;
  int frames = 0;
};

// Runs the real window with a scripted worker; `during(frame)` may push input; the picture of
// frame `capture_at` is kept as shots/<name>.png.
Shot run_window(const std::string& name, const std::vector<SyncEvent>& events, int capture_at,
                std::function<void(int)> during = {}) {
  auto worker = std::make_shared<TestWorker>();
  Shot shot;
  auto options = sync_window_options();
  options.fixed_time_step = true;
  options.test_hook = [&](platform::gui::TestFrame& frame) {
    shot.frames = frame.index + 1;
    if (during) during(frame.index);
    if (frame.index == capture_at) {
      shot.image = frame.capture();
      frame.exit = true;
    }
  };
  auto result = platform::gui::run_event_loop(options, [&](platform::gui::CreationContext& creation) {
    auto app = std::make_unique<SyncApp>(creation, pocklet_sync::SyncSettings{}, test_worker_main(worker));
    for (const auto& e : events) worker->send(e);
    return app;
  });
  EXPECT_TRUE(result) << (result ? "" : result.error());
  const auto dir = test_paths::binary_dir() / "tests/pocklet-sync-gui/shots";
  std::filesystem::create_directories(dir);
  if (shot.image.width > 0) {
    EXPECT_TRUE(platform::gui::write_png(dir / (name + ".png"), shot.image));
  }
  return shot;
}

// Key presses and releases go in different frames: the toolkit samples key state per frame.
void push_key(SDL_Scancode code, Uint32 type) {
  SDL_Event e{};
  e.type = type;
  e.key.keysym.scancode = code;
  e.key.keysym.sym = SDL_GetKeyFromScancode(code);
  e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  SDL_PushEvent(&e);
}

constexpr Rgb kHeadingBlue{0x34, 0x82, 0xF6};  // palette colour 6 with no character
constexpr int kW = 576, kH = 367;
constexpr int kCentreX = kW / 2;

// What every screen shares: the title strip across the top with the close disc (red) 16
// points and the minimise disc (blue) 42 points from the right edge, at the strip's middle.
// The minimise disc takes the accent colour (blue unless a character's scheme is shown); under
// a modal's backdrop the strip is darker.
void expect_frame(const Image& img, bool under_modal = false, std::function<bool(Rgb)> accent = blue_dominant) {
  ASSERT_EQ(img.width, kW);
  ASSERT_EQ(img.height, kH);
  const Rgb strip = at(img, 200, 4);
  const int light = under_modal ? 140 : 200;
  EXPECT_TRUE(strip.r > light && strip.g > light && strip.b > light) << strip.r << "," << strip.g << "," << strip.b;
  EXPECT_TRUE(red_disc(at(img, std::lround((480 - 16) * 1.2), std::lround(13 * 1.2) + 3)));
  EXPECT_TRUE(accent(at(img, std::lround((480 - 42) * 1.2), std::lround(13 * 1.2) + 3)));
  // Nothing of the strip's buttons further left.
  EXPECT_FALSE(red_disc(at(img, std::lround((480 - 68) * 1.2), 19)));
}

TEST(WindowShotsTest, IdleStatusView) {
  const Shot shot = run_window("idle", {}, 30);
  const Image& img = shot.image;
  expect_frame(img);
  // The "Status" heading bar spans the card in the palette's heading colour.
  const int bar = find_row(img, kCentreX, 60, 160, kHeadingBlue, 6);
  ASSERT_GE(bar, 0);
  EXPECT_TRUE(near(at(img, 120, bar), kHeadingBlue, 6));
  EXPECT_TRUE(near(at(img, 450, bar), kHeadingBlue, 6));
  // The Play button: blue gradient across the left of the footer, white label, and the light
  // About button at the right.
  EXPECT_TRUE(blue_dominant(at(img, 60, 347)));
  EXPECT_GT(count_near(img, 150, 335, 350, 360, {255, 255, 255}, 20), 40);
  const Rgb about = at(img, 500, 335);
  EXPECT_TRUE(about.r > 180 && about.g > 200) << about.r << "," << about.g << "," << about.b;
}

TEST(WindowShotsTest, SignInForm) {
  const Shot shot = run_window("signin", {SyncEvent::CredentialsRequired{}}, 30);
  const Image& img = shot.image;
  expect_frame(img);
  ASSERT_GE(find_row(img, kCentreX, 60, 160, kHeadingBlue, 6), 0);
  // Two white text fields one above the other in the card.
  int fields = 0;
  bool inside = false;
  for (int y = 110; y < 300; ++y) {
    const bool white = near(at(img, 400, y), {255, 255, 255}, 2);
    if (white && !inside) ++fields;
    inside = white;
  }
  EXPECT_EQ(fields, 2);
  // Cancel (light) then Sign in (blue) in the footer.
  EXPECT_FALSE(blue_dominant(at(img, 60, 347)));
  EXPECT_TRUE(blue_dominant(at(img, 300, 347)));
}

// Tab moves the focus from Username (focused when the form opens) to Password, which the
// keyboard's move marks with a ring in the accent colour just outside the field.
TEST(WindowShotsTest, TabMarksTheFocusedField) {
  const Shot plain = run_window("signin_for_focus", {SyncEvent::CredentialsRequired{}}, 30);
  const Shot tabbed = run_window("signin_tab_to_password", {SyncEvent::CredentialsRequired{}}, 30, [](int frame) {
    if (frame == 10) push_key(SDL_SCANCODE_TAB, SDL_KEYDOWN);
    if (frame == 11) push_key(SDL_SCANCODE_TAB, SDL_KEYUP);
  });
  // The password field: the second run of white rows at x = 400.
  std::vector<int> tops;
  bool inside = false;
  for (int y = 110; y < 300; ++y) {
    const bool white = near(at(plain.image, 400, y), {255, 255, 255}, 2);
    if (white && !inside) tops.push_back(y);
    inside = white;
  }
  ASSERT_EQ(tops.size(), 2u);
  auto ring_pixels = [&](const Image& img) {
    int n = 0;
    for (int x = 200; x < 520; x += 4) {
      const Rgb c = at(img, x, tops[1] - 5), d = at(img, x, tops[1] - 4);
      n += blue_dominant(c) || blue_dominant(d) || (c.b > c.r + 40 && c.r < 120) || (d.b > d.r + 40 && d.r < 120);
    }
    return n;
  };
  EXPECT_EQ(ring_pixels(plain.image), 0);
  EXPECT_GT(ring_pixels(tabbed.image), 60);
}

TEST(WindowShotsTest, AboutView) {
  const Shot idle = run_window("idle_for_about", {}, 30);
  const Shot shot = run_window("about", {}, 30, [](int frame) {
    if (frame == 2) push_key(SDL_SCANCODE_F1, SDL_KEYDOWN);
    if (frame == 4) push_key(SDL_SCANCODE_F1, SDL_KEYUP);
  });
  const Image& img = shot.image;
  expect_frame(img);
  ASSERT_GE(find_row(img, kCentreX, 60, 160, kHeadingBlue, 6), 0);
  // No status pill in the About header (the idle view has READY at the top right).
  EXPECT_GT(count_near(idle.image, 480, 40, 560, 70, {0x34, 0x82, 0xF6}, 60), 20);
  EXPECT_EQ(count_near(img, 480, 40, 560, 70, {0x34, 0x82, 0xF6}, 60), 0);
  // No progress bars: the idle card's track colour (#D2E4F5) is gone. The rows stop above the
  // card's lower edge (rows 238-239), whose anti-aliased shade comes close to that colour.
  EXPECT_GT(count_near(idle.image, 60, 140, 500, 230, {0xD2, 0xE4, 0xF5}, 3), 500);
  EXPECT_LT(count_near(img, 60, 140, 500, 230, {0xD2, 0xE4, 0xF5}, 3), 50);
  // The rule under the edition line, palette colour 15 (#BBD5FC) over the light card.
  EXPECT_GT(count_near(img, 60, 120, 500, 240, {0xBB, 0xD5, 0xFC}, 8), 200);
  // OK spans the footer: blue where the About button was.
  EXPECT_TRUE(blue_dominant(at(img, 60, 347)));
  EXPECT_TRUE(blue_dominant(at(img, 500, 347)));
}

// A modal: the backdrop darkens the window (black at alpha 80) and a white card with a blue
// heading bar sits at the centre, 13 points down.
void expect_modal(const Image& img, const Image& idle) {
  for (auto [x, y] : {std::pair{12, 200}, std::pair{560, 300}}) {
    const Rgb a = at(img, x, y), b = at(idle, x, y);
    const double k = 1.0 - 80.0 / 255.0;
    EXPECT_NEAR(a.r, b.r * k, 4);
    EXPECT_NEAR(a.g, b.g * k, 4);
    EXPECT_NEAR(a.b, b.b * k, 4);
  }
  const int top = find_row(img, kCentreX, 30, 250, kHeadingBlue, 8);
  ASSERT_GE(top, 0);
  const int bar = top + 8;  // below the rounded top corners
  // The card is 300 points (360 pixels) wide, centred.
  EXPECT_TRUE(near(at(img, kCentreX - 170, bar), kHeadingBlue, 8));
  EXPECT_FALSE(near(at(img, kCentreX - 190, bar), kHeadingBlue, 8));
  const int white = find_row(img, kCentreX - 160, bar, kH, {255, 255, 255}, 6);
  EXPECT_GT(white, bar);
}

TEST(WindowShotsTest, ModalsOverTheStatusView) {
  const Shot idle = run_window("idle_for_modals", {}, 30);
  const Shot attached = run_window("leave_attached", {SyncEvent::ConfirmAttached{}}, 30);
  expect_frame(attached.image, true);
  expect_modal(attached.image, idle.image);
  const Shot login = run_window("login_failed", {SyncEvent::LoginFailed{254}}, 30);
  expect_modal(login.image, idle.image);
  // The login failure's message is longer: its card reaches further down than the note's.
  auto lowest_white = [](const Image& img) {
    int y = kH - 1;
    while (y > 0 && !near(at(img, kCentreX - 160, y), {255, 255, 255}, 6)) --y;
    return y;
  };
  EXPECT_GT(lowest_white(login.image), lowest_white(attached.image));
  // The longest message, the Linux "Permission Required" with the udev rule's place, still
  // leaves the card's bottom edge inside the window.
  const Shot blocked = run_window("permission_required", {SyncEvent::HandheldBlocked{}}, 30);
  expect_modal(blocked.image, idle.image);
  EXPECT_GT(lowest_white(blocked.image), lowest_white(login.image));
  EXPECT_LT(lowest_white(blocked.image), kH - 8);
  // A kept download set aside, with the path a user's home gives it, fits inside too.
  const Shot aside = run_window(
      "kept_download_set_aside",
      {SyncEvent::KeptDownloadSetAside{"the character on the handheld has changed since it was uploaded",
                                       "/home/alexandra-marguerite/.local/state/Pocklet Tessarine/sync/"
                                       "unsaved-download-59f6e5568af27543.refused.bin"}},
      30);
  expect_modal(aside.image, idle.image);
  EXPECT_LT(lowest_white(aside.image), kH - 8);
  // A helper no prompt could arm: the cause and the commands with the helper's path twice.
  const std::string helper = "'/home/alice/Pocklet Tessarine/Pocklet Sync/pocklet-device-helper'";
  const Shot unarmed = run_window(
      "helper_not_armed",
      {SyncEvent::HelperFailedToStart{"no polkit authentication agent runs in this session",
                                      "chown root:root " + helper + " && chmod 4755 " + helper}},
      30);
  expect_modal(unarmed.image, idle.image);
  EXPECT_LT(lowest_white(unarmed.image), kH - 8);
}

TEST(WindowShotsTest, QuitConfirmationWhileTheGameRuns) {
  const Shot idle = run_window("idle_for_quit", {}, 30);
  const Shot shot = run_window("quit_confirm", {SyncEvent::GameStarted{}}, 40, [](int frame) {
    if (frame == 3) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
  });
  EXPECT_EQ(shot.frames, 41);  // the close was held back: the window kept running
  expect_frame(shot.image, true);
  expect_modal(shot.image, idle.image);
  // Two buttons in the card: the blue "Don't quit" above the light "Quit anyway".
  int blue_rows = 0, light_after_blue = 0;
  for (int y = 120; y < kH; ++y) {
    const Rgb c = at(shot.image, kCentreX - 120, y);
    if (blue_dominant(c)) {
      ++blue_rows;
    } else if (blue_rows > 20 && c.r > 150 && c.g > 170 && c.b > 190) {
      ++light_after_blue;
    }
  }
  EXPECT_GT(blue_rows, 20);
  EXPECT_GT(light_after_blue, 20);
}

TEST(WindowShotsTest, CharacterColoursReachTheHeadingBar) {
  // Brae (character 0): heading colour #EC28D2 once the scheme has glided in.
  const Shot shot = run_window("character_brae", {SyncEvent::CharacterInfo{0, 1, 9}}, 90);
  const Image& img = shot.image;
  expect_frame(img, false, [](Rgb c) { return c.r > 180 && c.b > 150 && c.g < 120; });
  EXPECT_GE(find_row(img, kCentreX, 60, 160, {0xEC, 0x28, 0xD2}, 10), 0);
  EXPECT_EQ(find_row(img, kCentreX, 60, 160, kHeadingBlue, 10), -1);
}

// The GLSL port keeps the 272-byte block: the driver reports the same size and offsets as the
// C++ struct that is uploaded byte for byte.
TEST(GridShaderTest, DriverLayoutOfTheUniformBlockMatchesTheUpload) {
  struct Findings {
    std::string error;
    GLint size = -1;
    std::vector<GLint> offsets;
  };
  struct Probe final : platform::gui::Application {
    Findings* out;
    explicit Probe(Findings* f) : out(f) {}
    void update(platform::gui::Context&, platform::gui::WindowControl&) override {}
    void paint_background(const platform::gui::PaintTarget&) override {
      if (out->size >= 0 || !out->error.empty()) return;
      const GLuint program = platform::gui::link_program(gui_kit::grid::grid_vertex_shader().c_str(),
                                                         gui_kit::grid::grid_fragment_shader().c_str(), out->error);
      if (!program) return;
      const GLuint block = glGetUniformBlockIndex(program, "GridUniforms");
      glGetActiveUniformBlockiv(program, block, GL_UNIFORM_BLOCK_DATA_SIZE, &out->size);
      for (const char* name : {"GridUniforms.edge_fade", "GridUniforms.foreground_color", "GridUniforms.sine_params",
                               "GridUniforms.time_params", "GridUniforms.canvas_params"}) {
        GLuint index = GL_INVALID_INDEX;
        glGetUniformIndices(program, 1, &name, &index);
        GLint offset = -1;
        if (index != GL_INVALID_INDEX) glGetActiveUniformsiv(program, 1, &index, GL_UNIFORM_OFFSET, &offset);
        out->offsets.push_back(offset);
      }
      glDeleteProgram(program);
    }
  };
  Findings findings;
  auto options = sync_window_options();
  options.test_hook = [](platform::gui::TestFrame& frame) { frame.exit = frame.index >= 1; };
  auto result = platform::gui::run_event_loop(
      options, [&](platform::gui::CreationContext&) { return std::make_unique<Probe>(&findings); });
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(findings.error, "");
  EXPECT_EQ(findings.size, static_cast<GLint>(sizeof(gui_kit::grid::GridUniforms)));
  EXPECT_EQ(findings.offsets,
            (std::vector<GLint>{static_cast<GLint>(offsetof(gui_kit::grid::GridUniforms, edge_fade)),
                                static_cast<GLint>(offsetof(gui_kit::grid::GridUniforms, foreground_color)),
                                static_cast<GLint>(offsetof(gui_kit::grid::GridUniforms, sine_params)),
                                static_cast<GLint>(offsetof(gui_kit::grid::GridUniforms, time_params)),
                                static_cast<GLint>(offsetof(gui_kit::grid::GridUniforms, canvas_params))}));
}

// The background's fragment stage is made per ring count and wave switch: every variant
// builds and draws, rings past the ones the vertex stage hands on are drawn per pixel, and the
// wave line shows only when it is on.
TEST(GridShaderTest, EveryRingCountAndWaveSwitchBuildsAndDraws) {
  struct Case {
    std::uint32_t rings;
    bool wave;
  };
  const std::vector<Case> cases = {{0, false}, {3, false}, {3, true}, {8, false}, {128, false}, {500, true}};
  struct Painter final : platform::gui::Application {
    const std::vector<Case>& cases;
    std::vector<std::string>& errors;
    gui_kit::grid::GridPainter painter;
    Painter(const std::vector<Case>& c, std::vector<std::string>& e) : cases(c), errors(e) {}
    void update(platform::gui::Context&, platform::gui::WindowControl&) override {}
    void paint_background(const platform::gui::PaintTarget& target) override {
      if (errors.size() >= cases.size()) return;
      auto params = gui_kit::grid::initial_grid_params();
      params.circle_count = cases[errors.size()].rings;
      params.sine_enabled = cases[errors.size()].wave;
      const auto uniforms = gui_kit::grid::build_uniforms(params, 7.0f, 0.0f, target.width_px, target.height_px);
      errors.push_back(painter.paint(uniforms, target.width_px, target.height_px) ? "" : painter.last_error());
    }
  };
  std::vector<std::string> errors;
  std::vector<Image> pictures;
  auto options = sync_window_options();
  options.test_hook = [&](platform::gui::TestFrame& frame) {
    pictures.push_back(frame.capture());
    frame.animate = true;
    frame.exit = pictures.size() >= cases.size();
  };
  auto result = platform::gui::run_event_loop(
      options, [&](platform::gui::CreationContext&) { return std::make_unique<Painter>(cases, errors); });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(errors, std::vector<std::string>(cases.size(), ""));
  ASSERT_EQ(pictures.size(), cases.size());
  const auto differing = [&](std::size_t a, std::size_t b) {
    int n = 0;
    for (int y = 0; y < pictures[a].height; ++y)
      for (int x = 0; x < pictures[a].width; ++x) n += pictures[a].pixel(x, y) != pictures[b].pixel(x, y);
    return n;
  };
  EXPECT_GT(differing(1, 0), 1000);  // three rings over none
  EXPECT_GT(differing(2, 1), 1000);  // the wave line
  EXPECT_GT(differing(4, 3), 1000);  // rings beyond the eighth, worked out per pixel
  EXPECT_GT(differing(5, 4), 1000);  // 500 rings draw the first 128, with the wave line
}

// The kept background gives the picture of drawing it each frame, whatever the order of
// refreshes and reuses: through the texture, straight into the window when refreshes follow
// each other, and the texture drawn again when a reuse follows a straight drawing. (Stored
// through the texture's format, a few channels round one level the other way.)
TEST(GridShaderTest, KeptBackgroundMatchesDrawingEachFrame) {
  const std::vector<bool> refreshes = {true, false, true, true, false, false, true, true, true, false, true};
  struct Painter final : platform::gui::Application {
    const std::vector<bool>& refreshes;
    bool kept;
    std::size_t frame = 0;
    float drawn_at = 0;
    gui_kit::grid::GridPainter painter;
    Painter(const std::vector<bool>& r, bool k) : refreshes(r), kept(k) {}
    void update(platform::gui::Context&, platform::gui::WindowControl&) override {}
    void paint_background(const platform::gui::PaintTarget& target) override {
      const bool refresh = frame < refreshes.size() && refreshes[frame];
      if (refresh) drawn_at = 1.7f * static_cast<float>(frame);
      ++frame;
      const auto uniforms = gui_kit::grid::build_uniforms(gui_kit::grid::initial_grid_params(), drawn_at, 0.0f,
                                                          target.width_px, target.height_px);
      if (kept) painter.paint_cached(uniforms, target.width_px, target.height_px, refresh);
      else painter.paint(uniforms, target.width_px, target.height_px);
    }
  };
  const auto pictures = [&](bool kept) {
    std::vector<Image> taken;
    auto options = sync_window_options();
    options.test_hook = [&](platform::gui::TestFrame& frame) {
      taken.push_back(frame.capture());
      frame.animate = true;
      frame.exit = taken.size() >= refreshes.size();
    };
    auto result = platform::gui::run_event_loop(
        options, [&](platform::gui::CreationContext&) { return std::make_unique<Painter>(refreshes, kept); });
    EXPECT_TRUE(result) << result.error();
    return taken;
  };
  const std::vector<Image> kept = pictures(true), drawn = pictures(false);
  ASSERT_EQ(kept.size(), refreshes.size());
  ASSERT_EQ(drawn.size(), refreshes.size());
  for (std::size_t f = 0; f < refreshes.size(); ++f) {
    int largest = 0;
    for (int y = 0; y < kept[f].height; ++y)
      for (int x = 0; x < kept[f].width; ++x) {
        const Rgb a = at(kept[f], x, y), b = at(drawn[f], x, y);
        largest = std::max({largest, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
      }
    EXPECT_LE(largest, 1) << "frame " << f;
  }
  int moved = 0;  // the frames differ from each other at all
  for (int y = 0; y < kept[0].height; ++y)
    for (int x = 0; x < kept[0].width; ++x) moved += kept[0].pixel(x, y) != kept[2].pixel(x, y);
  EXPECT_GT(moved, 1000);
}

}  // namespace
}  // namespace pocklet_sync_gui::testing
