#pragma once
// The fixture of the end-to-end runs of pocklet-sync: a private X server, the program laid out
// in a temporary folder with its settings, the 3D client stand-in and an agreeing administrator
// prompt, window captures through the X server, and xdotool clicks.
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
#include <string>
#include <thread>
#include <vector>

#ifndef POCKLET_DEVICE_HELPER_PATH
#define POCKLET_DEVICE_HELPER_PATH ""
#endif


namespace sync_e2e {

namespace fs = std::filesystem;
using platform::gui::Image;
using namespace std::chrono_literals;

struct Rgb {
  int r, g, b;
};
inline Rgb at(const Image& img, int x, int y) {
  const std::uint32_t p = img.pixel(x, y);
  return {static_cast<int>(p >> 24), static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF)};
}
inline bool near(Rgb a, Rgb b, int t) {
  return std::abs(a.r - b.r) <= t && std::abs(a.g - b.g) <= t && std::abs(a.b - b.b) <= t;
}
inline bool accent_button(Rgb c) { return c.b > c.g + 40 || c.r > c.g + 60; }  // blue, or a character's hue

// The display the program and the tools of a test use (set by the fixture).
inline std::string g_display;

inline std::string run(const std::string& command) {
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

inline void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

inline constexpr int kCentreX = 288;

// The rows of the first run of accent-coloured pixels in column x within [y0, y1), at least
// `min_rows` high; the run's middle row, or nullopt.
inline std::optional<int> button_row(const Image& img, int x, int y0, int y1, int min_rows = 20) {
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
inline bool modal_open(const Image& img) {
  const Rgb c = at(img, 14, 200);
  return c.r + c.g + c.b < 3 * 175;
}

inline int count_near(const Image& img, int x0, int y0, int x1, int y1, Rgb want, int t) {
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
    if (!name.empty()) (void)platform::gui::write_png(shots_ / (shot_prefix_ + name + ".png"), *image);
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
    if (last.width > 0) (void)platform::gui::write_png(shots_ / (shot_prefix_ + name + "_timeout.png"), last);
    return std::nullopt;
  }
  void click(int x, int y) {
    run("xdotool mousemove --window " + window_ + " " + std::to_string(x) + " " + std::to_string(y) +
        " sleep 0.1 click 1");
    std::this_thread::sleep_for(150ms);
  }

  // Lays out the program's folder (the program, "quenby.ini" for `port`, the 3D client
  // stand-in), the agreeing prompt and the helper wrapper, starts the program and waits for
  // its window. `route_env` chooses how the program reaches the handheld; by default the device
  // helper with its mock handheld.
  void start_program(std::uint16_t port, fake_sync_server::GameBehaviour game,
                     std::vector<std::string> route_env = {}) {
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
    if (route_env.empty())
      route_env = {"POCKLET_DEVICE_HELPER_BIN=" + (root_ / "helper").string(), "POCKLET_DEVICE_HELPER=1"};
    options.extra_env = {"PATH=" + path, "POCKLET_TESSARINE_HOME=" + (root_ / "home").string()};
    options.extra_env.insert(options.extra_env.end(), route_env.begin(), route_env.end());
    options.extra_env.insert(options.extra_env.end(), extra_env_.begin(), extra_env_.end());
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

  // After the game: the "Device Ejected" note (status pill green under the backdrop) and its
  // OK, then idle again with the heading bar in Brae's colour (#EC28D2).
  void eject_and_return_to_idle(const fake_sync_server::FakeSyncServer& server,
                                std::chrono::seconds eject_timeout = 30s) {
    auto ejected = wait_screen(
        "5_device_ejected",
        [](const Image& img) { return modal_open(img) && count_near(img, 470, 40, 560, 70, {0x17, 0x6E, 0x4B}, 40) > 15; },
        eject_timeout);
    ASSERT_TRUE(ejected) << "server: " << (server.failures().empty() ? "" : server.failures().front());
    auto ok = button_row(*ejected, kCentreX - 120, 150, 340);
    ASSERT_TRUE(ok);
    click(kCentreX, *ok);
    auto back = wait_screen("6_idle_in_character_colours", [](const Image& img) {
      if (modal_open(img)) return false;
      for (int y = 60; y < 160; ++y)
        if (near(at(img, kCentreX, y), {0xEC, 0x28, 0xD2}, 12)) return true;
      return false;
    });
    ASSERT_TRUE(back);
    EXPECT_TRUE(server.failures().empty()) << server.failures().front();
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
  std::string shot_prefix_ = "e2e_";  // of the pictures kept under shots/
  std::vector<std::string> extra_env_;  // more variables for the program
  fs::path root_, shots_, bin_;
  platform::ChildGuard program_;
  std::string window_;
};

}  // namespace sync_e2e
