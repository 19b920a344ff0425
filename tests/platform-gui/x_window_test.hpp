#pragma once
// A fixture for running a windowed program of the suite end to end: a private X server, a
// temporary folder, the program as a child process, window captures through the X server
// (ImageMagick's import), xdotool clicks, and pixel helpers for the suite's fixed 576 × 367
// windows (light shell, blue accent buttons, a darkening modal backdrop).
#include "platform/child_guard.hpp"
#include "platform/gui/png.hpp"
#include "private_x_server.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace gui_test {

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

// The first window `xdotool search <args>` finds, asked again until `timeout`: a window that
// goes while xdotool walks the tree (the GL setup's short-lived probe window) ends that search
// with an X error, and its --sync would end with it.
inline std::string find_window(const std::string& args, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string id = run("xdotool search " + args + " 2>/dev/null | head -1");
    if (!id.empty() || std::chrono::steady_clock::now() >= deadline) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The first window whose title is `title`, asked again until `timeout`. The title is read
// as xprop reads it, from _NET_WM_NAME or WM_NAME in whatever encoding the window set it:
// a box's toolkit may write WM_NAME as UTF8_STRING, which `xdotool search --name` does not
// match in a UTF-8 locale.
inline std::string find_window_titled(const std::string& title, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string net_wm_name = "_NET_WM_NAME = \"" + title + "\"";
  const std::string wm_name = "WM_NAME = \"" + title + "\"";
  for (;;) {
    std::istringstream tree(run("xwininfo -root -tree 2>/dev/null"));
    for (std::string line; std::getline(tree, line);) {
      const auto at = line.find("0x");
      if (at == std::string::npos) continue;
      const std::string id = line.substr(at, line.find(' ', at) - at);
      std::istringstream names(run("xprop -notype -id " + id + " _NET_WM_NAME WM_NAME 2>/dev/null"));
      for (std::string name; std::getline(names, name);) {
        if (name == net_wm_name || name == wm_name) return id;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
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

class XWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(run("command -v xdotool").empty() || run("command -v import").empty())
        << "xdotool and ImageMagick's import are needed (scripts/debian-packages.txt)";
    x_server_ = std::make_unique<PrivateXServer>();
    g_display = x_server_->display();
    char pattern[] = "/tmp/pocklet-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
  }
  void TearDown() override {
    program_.kill_and_reap();
    if (!root_.empty()) fs::remove_all(root_);
    g_display.clear();
    x_server_.reset();
  }

  // Starts the program with the private display and waits for its window named `title`.
  void launch(const std::vector<std::string>& argv, platform::SpawnOptions options, const std::string& title) {
    if (!g_display.empty()) options.extra_env.push_back("DISPLAY=" + g_display);
    auto spawned = platform::spawn(argv, options);
    ASSERT_TRUE(spawned);
    program_ = std::move(*spawned);
    // The bound only ends a hang: a program starting on a loaded machine takes many seconds.
    window_ = find_window("--name '^" + title + "$'", std::chrono::seconds(120));
    ASSERT_FALSE(window_.empty()) << "the window did not appear";
  }

  // Captures the window; `name` keeps the picture in the shots folder.
  Image grab(const std::string& name) {
    const fs::path file = root_ / "grab.png";
    run("import -window " + window_ + " png:" + file.string() + " 2>/dev/null");
    auto image = platform::gui::read_png(file);
    if (!image) return {};
    if (!name.empty()) {
      fs::create_directories(shots_);
      (void)platform::gui::write_png(shots_ / (shot_prefix_ + name + ".png"), *image);
    }
    return *image;
  }
  // Captures until `ready` holds (the window may need a moment to draw the next screen).
  std::optional<Image> wait_screen(const std::string& name, const std::function<bool(const Image&)>& ready,
                                   std::chrono::seconds timeout = 90s) {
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
    if (last.width > 0) {
      fs::create_directories(shots_);
      (void)platform::gui::write_png(shots_ / (shot_prefix_ + name + "_timeout.png"), last);
    }
    return std::nullopt;
  }
  void click(int x, int y) {
    run("xdotool mousemove --window " + window_ + " " + std::to_string(x) + " " + std::to_string(y) +
        " sleep 0.1 click 1");
    std::this_thread::sleep_for(150ms);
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

  std::unique_ptr<PrivateXServer> x_server_;
  std::string shot_prefix_ = "e2e_";  // of the pictures kept in shots_
  fs::path root_, shots_;
  platform::ChildGuard program_;
  std::string window_;
};

}  // namespace gui_test
