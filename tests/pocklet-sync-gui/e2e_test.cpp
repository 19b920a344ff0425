// The pocklet-sync program end to end under Xvfb, driven by xdotool as a user would: Play,
// the leave-attached note's OK, credentials typed and submitted, the 3D client stand-in
// started and exiting, the "Device Ejected" note, and back to idle in the character's
// colours. The handheld is the device helper's mock, reached through the real helper program
// (the administrator prompt is a stand-in that agrees); the world's server is the scripted
// fake. Screens are captured from the X server, kept under the build folder and checked by
// colours and places.
#include "fake-sync-server/fake_game_client.hpp"
#include "fake-sync-server/fake_sync_server.hpp"
#include "platform/child_guard.hpp"
#include "platform/gui/png.hpp"
#include "pocklet-device/device_backend.hpp"
#include "pocklet-flash/character.hpp"
#include "pocklet-flash/cache.hpp"

#include <gtest/gtest.h>

#include "../platform-gui/private_x_server.hpp"
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#ifndef POCKLET_DEVICE_HELPER_PATH
#define POCKLET_DEVICE_HELPER_PATH ""
#endif

namespace {

namespace fs = std::filesystem;
using platform::gui::Image;
using namespace std::chrono_literals;

struct Rgb {
  int r, g, b;
};
Rgb at(const Image& img, int x, int y) {
  const std::uint32_t p = img.pixel(x, y);
  return {static_cast<int>(p >> 24), static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF)};
}
bool near(Rgb a, Rgb b, int t) { return std::abs(a.r - b.r) <= t && std::abs(a.g - b.g) <= t && std::abs(a.b - b.b) <= t; }
bool accent_button(Rgb c) { return c.b > c.g + 40 || c.r > c.g + 60; }  // blue, or a character's hue

// The display the program and the tools of a test use (set by the fixture).
std::string g_display;

std::string run(const std::string& command) {
  std::string out;
  const std::string full = g_display.empty() ? command : "DISPLAY=" + g_display + " " + command;
  if (FILE* pipe = ::popen(full.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

const int kCentreX = 288;

// The rows of the first run of accent-coloured pixels in column x within [y0, y1), at least
// `min_rows` high; the run's middle row, or nullopt.
std::optional<int> button_row(const Image& img, int x, int y0, int y1, int min_rows = 20) {
  int start = -1;
  for (int y = y0; y < y1; ++y) {
    if (accent_button(at(img, x, y))) {
      if (start < 0) start = y;
    } else {
      if (start >= 0 && y - start >= min_rows) return (start + y) / 2;
      start = -1;
    }
  }
  return std::nullopt;
}

// A modal's backdrop darkens the window's left edge (the shell is light there otherwise).
bool modal_open(const Image& img) {
  const Rgb c = at(img, 14, 200);
  return c.r + c.g + c.b < 3 * 175;
}

int count_near(const Image& img, int x0, int y0, int x1, int y1, Rgb want, int t) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += near(at(img, x, y), want, t);
  return n;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(POCKLET_DEVICE_HELPER_PATH).empty()) GTEST_SKIP() << "the device helper program is not built";
    if (run("command -v xdotool").empty() || run("command -v import").empty())
      GTEST_SKIP() << "xdotool and ImageMagick's import are needed";
    x_server_ = std::make_unique<gui_test::PrivateXServer>();
    g_display = x_server_->display();
    char pattern[] = "/tmp/pocklet-sync-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    shots_ = fs::path(POCKLET_BINARY_DIR) / "tests/pocklet-sync-gui/shots";
    fs::create_directories(shots_);
  }
  void TearDown() override {
    program_.kill_and_reap();
    if (!root_.empty()) fs::remove_all(root_);
    g_display.clear();
    x_server_.reset();
  }

  // Captures the window; `name` keeps the picture under shots/.
  Image grab(const std::string& name) {
    const fs::path file = root_ / "grab.png";
    run("import -window " + window_ + " png:" + file.string() + " 2>/dev/null");
    auto image = platform::gui::read_png(file);
    if (!image) return {};
    if (!name.empty()) (void)platform::gui::write_png(shots_ / ("e2e_" + name + ".png"), *image);
    return *image;
  }
  // Captures until `ready` holds (the window may need a moment to draw the next screen).
  std::optional<Image> wait_screen(const std::string& name, const std::function<bool(const Image&)>& ready,
                                   std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Image last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = grab("");
      if (last.width == 576 && ready(last)) {
        grab(name);
        return last;
      }
      if (auto state = program_.poll(); state && *state == platform::ChildState::Exited) break;
      std::this_thread::sleep_for(150ms);
    }
    if (last.width > 0) (void)platform::gui::write_png(shots_ / ("e2e_" + name + "_timeout.png"), last);
    return std::nullopt;
  }
  void click(int x, int y) {
    run("xdotool mousemove --window " + window_ + " " + std::to_string(x) + " " + std::to_string(y) +
        " sleep 0.1 click 1");
    std::this_thread::sleep_for(150ms);
  }

  // Lays out the program's folder (the program, "quenby.ini" for `port`, the 3D client
  // stand-in), the agreeing prompt and the helper wrapper, starts the program and waits for
  // its window.
  void start_program(std::uint16_t port, fake_sync_server::GameBehaviour game) {
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    fs::copy_file(POCKLET_SYNC_PATH, bin_ / "pocklet-sync");
    std::ofstream(bin_ / "quenby.ini") << "[sync]\nhost = 127.0.0.1\nport = " << port << "\n";
    fake_sync_server::write_fake_game_client(bin_ / "browser", game);
    fs::create_directories(root_ / "fakebin");
    write_script(root_ / "fakebin" / "pkexec", "#!/bin/sh\nexit 0\n");
    write_script(root_ / "helper",
                 std::string("#!/bin/sh\nexec '") + POCKLET_DEVICE_HELPER_PATH + "' --mock \"$@\"\n");
    const std::string path =
        (root_ / "fakebin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    platform::SpawnOptions options;
    options.extra_env = {"PATH=" + path, "POCKLET_DEVICE_HELPER_BIN=" + (root_ / "helper").string(),
                         "POCKLET_TESSARINE_HOME=" + (root_ / "home").string(), "POCKLET_DEVICE_HELPER=1"};
    if (!g_display.empty()) options.extra_env.push_back("DISPLAY=" + g_display);
    auto spawned = platform::spawn({(bin_ / "pocklet-sync").string()}, options);
    ASSERT_TRUE(spawned);
    program_ = std::move(*spawned);
    window_ = run("timeout 20 xdotool search --sync --name '^Pocklet Sync$' | head -1");
    ASSERT_FALSE(window_.empty()) << "the window did not appear";
  }

  // Play, the leave-attached note's OK, and the credentials typed and submitted.
  void play_and_sign_in() {
    auto idle = wait_screen("1_idle", [](const Image& img) { return accent_button(at(img, 60, 347)) && !modal_open(img); });
    ASSERT_TRUE(idle);
    click(228, 347);  // Play
    auto attached = wait_screen("2_leave_attached", modal_open);
    ASSERT_TRUE(attached);
    auto ok = button_row(*attached, kCentreX - 120, 150, 340);
    ASSERT_TRUE(ok);
    click(kCentreX, *ok);
    // The sign-in form: two white fields in the card.
    std::vector<int> fields;
    auto form = wait_screen("3_sign_in", [&](const Image& img) {
      if (modal_open(img)) return false;
      fields.clear();
      int start = -1;
      for (int y = 110; y < 300; ++y) {
        const bool white = near(at(img, 400, y), {255, 255, 255}, 2);
        if (white && start < 0) start = y;
        if (!white && start >= 0) {
          if (y - start > 10) fields.push_back((start + y) / 2);
          start = -1;
        }
      }
      return fields.size() == 2;
    });
    ASSERT_TRUE(form);
    click(400, fields[0]);
    run("xdotool type --delay 60 alice");
    click(400, fields[1]);
    run("xdotool type --delay 60 s3cret");
    grab("4_typed");
    run("xdotool key --delay 100 Return");
  }

  // Waits for the program to end; its wait status, or nullopt after `timeout`.
  std::optional<int> wait_exit(std::chrono::seconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < timeout) {
      if (auto state = program_.poll(); state && *state == platform::ChildState::Exited) return program_.exit_status();
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  std::unique_ptr<gui_test::PrivateXServer> x_server_;
  fs::path root_, shots_, bin_;
  platform::ChildGuard program_;
  std::string window_;
};

TEST_F(EndToEnd, PlaySignInGameAndEjectReturnToIdleInTheCharactersColours) {
  // The mock handheld holds character 0 (Brae); the server hands back a changed record.
  pocklet_flash::FlashCache cache(pocklet_device::DeviceBackend::mock());
  const auto uploaded = pocklet_flash::character_read_from_cache(cache).value();
  auto downloaded = uploaded;
  downloaded[100] ^= 0x42;
  fake_sync_server::FakeSyncServer server(
      fake_sync_server::Script::whole_session("alice", "s3cret", downloaded));

  start_program(server.port(), fake_sync_server::GameBehaviour::ExitAtOnce);
  if (HasFatalFailure()) return;

  // The window keeps its fixed size when something resizes it.
  run("xdotool windowsize " + window_ + " 800 600");
  std::string geometry;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    geometry = run("xdotool getwindowgeometry " + window_ + " | grep Geometry");
    if (geometry.find("576x367") != std::string::npos) break;
  }
  EXPECT_NE(geometry.find("576x367"), std::string::npos) << geometry;

  // Dragging the title strip moves the window by the pointer's travel (no window manager here).
  auto position = [&] {
    const std::string line = run("xdotool getwindowgeometry " + window_ + " | grep Position");
    int x = 0, y = 0;
    std::sscanf(line.c_str(), " Position: %d,%d", &x, &y);
    return std::pair{x, y};
  };
  const auto before = position();
  run("xdotool mousemove --window " + window_ + " 150 12 mousedown 1");
  for (int step = 0; step < 8; ++step) {
    run("xdotool mousemove_relative -- 10 5");
    std::this_thread::sleep_for(60ms);
  }
  std::this_thread::sleep_for(200ms);
  run("xdotool mouseup 1");
  std::this_thread::sleep_for(300ms);
  const auto after = position();
  EXPECT_NEAR(after.first - before.first, 80, 2) << before.first << " -> " << after.first;
  EXPECT_NEAR(after.second - before.second, 40, 2) << before.second << " -> " << after.second;

  play_and_sign_in();
  if (HasFatalFailure()) return;

  // The game stand-in starts and exits; the character goes back; "Device Ejected".
  auto ejected = wait_screen("5_device_ejected", [](const Image& img) {
    // Under the backdrop the status pill is green (CONNECTED), not red (ERROR).
    return modal_open(img) && count_near(img, 470, 40, 560, 70, {0x17, 0x6E, 0x4B}, 40) > 15;
  });
  ASSERT_TRUE(ejected) << "server: " << (server.failures().empty() ? "" : server.failures().front());
  auto ok = button_row(*ejected, kCentreX - 120, 150, 340);
  ASSERT_TRUE(ok);
  click(kCentreX, *ok);

  // Idle again, the heading bar in Brae's colour (#EC28D2).
  auto back = wait_screen("6_idle_in_character_colours", [](const Image& img) {
    if (modal_open(img)) return false;
    for (int y = 60; y < 160; ++y)
      if (near(at(img, kCentreX, y), {0xEC, 0x28, 0xD2}, 12)) return true;
    return false;
  });
  ASSERT_TRUE(back);
  EXPECT_TRUE(server.failures().empty()) << server.failures().front();
  auto launch = fake_sync_server::read_game_launch(bin_);
  ASSERT_TRUE(launch) << "the 3D client was not started";

  // Closing while idle ends the program at once with status 0 (the worker joined).
  click(557, 16);
  const auto status = wait_exit(15s);
  ASSERT_TRUE(status) << "the program did not end after the close button";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(EndToEnd, ClosingWhileTheGameRunsAsksFirstAndQuitAnywayEndsTheGame) {
  pocklet_flash::FlashCache cache(pocklet_device::DeviceBackend::mock());
  (void)pocklet_flash::character_read_from_cache(cache).value();
  fake_sync_server::Script script;
  script.expect(fake_sync_server::client_hello(), "HELLO").send(fake_sync_server::hello_reply());
  script.expect(fake_sync_server::client_login("alice", "s3cret"), "LOGIN").send(fake_sync_server::login_reply(0));
  script.expect_frame(0x00040000, "UPLOAD").send(fake_sync_server::upload_reply(0)).wait_gate("never");
  fake_sync_server::FakeSyncServer server(script);
  start_program(server.port(), fake_sync_server::GameBehaviour::StayRunning);
  if (HasFatalFailure()) return;
  play_and_sign_in();
  if (HasFatalFailure()) return;

  // The game runs ("Connected to Planet Osta."): the close button asks first.
  std::optional<fake_sync_server::GameLaunch> launch;
  for (int i = 0; i < 200 && !launch; ++i) {
    std::this_thread::sleep_for(100ms);
    launch = fake_sync_server::read_game_launch(bin_);
  }
  ASSERT_TRUE(launch) << "the 3D client was not started";
  std::this_thread::sleep_for(500ms);
  click(557, 16);
  std::optional<int> keep_row;
  auto confirm = wait_screen("7_quit_confirm", [&](const Image& img) {
    if (!modal_open(img)) return false;
    keep_row = button_row(img, kCentreX - 120, 120, 340);
    return keep_row.has_value();
  });
  ASSERT_TRUE(confirm);
  EXPECT_FALSE(program_.poll().value() == platform::ChildState::Exited) << "the close was not held back";
  EXPECT_EQ(::kill(launch->pid, 0), 0) << "the game must still run while the question is open";

  // "Quit anyway" is the light button below "Don't quit".
  int below = *keep_row;
  while (below < 366 && accent_button(at(*confirm, kCentreX - 120, below))) ++below;
  click(kCentreX, below + 26);
  const auto status = wait_exit(15s);
  ASSERT_TRUE(status) << "Quit anyway did not end the program";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_NE(::kill(launch->pid, 0), 0) << "the 3D client outlived the program";
}

// The test hook of the program: the picture after N frames of the fixed-step clock, then the
// program ends by itself with status 0.
TEST(ScreenshotHook, ProgramWritesItsPictureAndEnds) {
  gui_test::PrivateXServer x;
  char pattern[] = "/tmp/pocklet-sync-shot-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  platform::SpawnOptions options;
  options.extra_env = {"POCKLET_SCREENSHOT=" + (root / "shot.png").string(), "POCKLET_SCREENSHOT_FRAMES=12",
                       "POCKLET_TEST_CLOCK=1", "POCKLET_TESSARINE_HOME=" + (root / "home").string()};
  if (!x.display().empty()) options.extra_env.push_back("DISPLAY=" + x.display());
  auto child = platform::spawn({POCKLET_SYNC_PATH}, options);
  ASSERT_TRUE(child);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  auto image = platform::gui::read_png(root / "shot.png");
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 576);
  EXPECT_EQ(image->height, 367);
  const Rgb strip = at(*image, 200, 4);
  EXPECT_GT(strip.r + strip.g + strip.b, 3 * 200);  // the light title strip
  EXPECT_TRUE(accent_button(at(*image, 60, 347)));  // the Play button
  fs::remove_all(root);
}

TEST(NoDisplay, ProgramSaysErrorAndExits1) {
  char pattern[] = "/tmp/pocklet-sync-nodisplay-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  const fs::path err = root / "stderr.txt";
  const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  platform::SpawnOptions options;
  options.extra_env = {"DISPLAY=", "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER=",
                       "POCKLET_TESSARINE_HOME=" + (root / "home").string(), "NO_COLOR=1"};
  options.stderr_fd = fd;
  auto child = platform::spawn({POCKLET_SYNC_PATH}, options);
  ::close(fd);
  ASSERT_TRUE(child);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  std::ifstream in(err);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Error: no display to open the window on (DISPLAY is not set)\n"), std::string::npos) << text;
  fs::remove_all(root);
}

}  // namespace
