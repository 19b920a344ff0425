// The GUI layer's window under a real X server (Xvfb): premultiplied colours reach the
// framebuffer exactly, close requests can be held back, an animating window is held to the
// idle cap on a software rasteriser, and a missing display is an error.
#include "platform/gui/draw.hpp"
#include "platform/gui/gl.hpp"
#include "platform/gui/window.hpp"

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui_stdlib.h>

#include "private_x_server.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Windows of this program live on their own X server.
const auto* const kPrivateX = ::testing::AddGlobalTestEnvironment(new gui_test::PrivateXEnvironment);

namespace platform::gui {
namespace {

struct DrawApp : Application {
  std::function<void(Context&, WindowControl&)> body;
  void update(Context& ctx, WindowControl& control) override { body(ctx, control); }
  std::array<float, 4> clear_color() const override { return {1, 1, 1, 1}; }
};

std::expected<void, std::string> run(std::function<void(Context&, WindowControl&)> body,
                                     std::function<void(TestFrame&)> hook) {
  WindowOptions options;
  options.title = "platform-gui-test";
  options.test_hook = std::move(hook);
  return run_event_loop(options, [&](CreationContext& creation) {
    creation.install_fonts({suite_font_faces(), {{"proportional", {"inter", "symbols"}}}, {11.0f}, 1.2f});
    auto app = std::make_unique<DrawApp>();
    app->body = body;
    return app;
  });
}

TEST(WindowTest, PremultipliedColoursComposeOverTheClearColour) {
  Image shot;
  auto result = run(
      [](Context&, WindowControl&) {
        ImDrawList* list = ImGui::GetForegroundDrawList();
        fill_rect(list, {10, 10}, {60, 60}, Rgba8{128, 0, 0, 128});    // half-covering dark red
        fill_rect(list, {100, 10}, {150, 60}, rgb_alpha(0, 0, 255, 255));
        fill_rect(list, {200, 10}, {250, 60}, Rgba8{0, 0, 0, 0});      // transparent: nothing
      },
      [&](TestFrame& frame) {
        if (frame.index == 2) {
          shot = frame.capture();
          frame.exit = true;
        }
      });
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(shot.width, 576);
  ASSERT_EQ(shot.height, 367);
  // Points are 1.2 pixels: the first square covers pixels 12..71.
  auto near = [](std::uint32_t px, std::uint32_t want) {
    for (int shift : {24, 16, 8}) {
      const int a = static_cast<int>((px >> shift) & 0xFF), b = static_cast<int>((want >> shift) & 0xFF);
      if (std::abs(a - b) > 2) return false;
    }
    return true;
  };
  // ONE, ONE_MINUS_SRC_ALPHA: 128 + 255 * (127/255) = 255 red; 0 + 127 green and blue.
  EXPECT_TRUE(near(shot.pixel(40, 40), 0xFF7F7FFF)) << std::hex << shot.pixel(40, 40);
  EXPECT_TRUE(near(shot.pixel(150, 40), 0x0000FFFF)) << std::hex << shot.pixel(150, 40);
  EXPECT_TRUE(near(shot.pixel(270, 40), 0xFFFFFFFF)) << std::hex << shot.pixel(270, 40);
  EXPECT_TRUE(near(shot.pixel(5, 5), 0xFFFFFFFF));
}

// The fonts named in the options are baked while the window opens; the application's own
// request decides which fonts it draws with, baked or not.
TEST(WindowTest, FontsBakedWhileTheWindowOpensAreTheOnesTheApplicationAsksFor) {
  const FontRequest asked{suite_font_faces(), {{"proportional", {"inter", "symbols"}}}, {11.0f}, 1.2f};
  const FontRequest other{suite_font_faces(), {{"proportional", {"jetbrains_mono", "symbols"}}}, {20.0f}, 2.0f};
  auto shoot = [](std::optional<FontRequest> baked, std::optional<FontRequest> installed) {
    WindowOptions options;
    options.title = "platform-gui-test";
    options.fonts = std::move(baked);
    Image shot;
    options.test_hook = [&](TestFrame& frame) {
      if (frame.index == 2) {
        shot = frame.capture();
        frame.exit = true;
      }
    };
    auto result = run_event_loop(options, [&](CreationContext& creation) {
      if (installed) creation.install_fonts(*installed);
      auto app = std::make_unique<DrawApp>();
      app->body = [](Context&, WindowControl&) {
        ImGui::GetForegroundDrawList()->AddText({20, 20}, IM_COL32(0, 0, 0, 255), "Brae went to Osta → 123");
      };
      return app;
    });
    EXPECT_TRUE(result) << result.error();
    return shot;
  };
  const Image made = shoot(std::nullopt, asked);
  ASSERT_EQ(made.width, 576);
  const Image other_made = shoot(std::nullopt, other);
  ASSERT_NE(made.rgba, other_made.rgba);  // the two requests draw differently
  EXPECT_EQ(shoot(asked, asked).rgba, made.rgba);
  EXPECT_EQ(shoot(other, asked).rgba, made.rgba);
  EXPECT_EQ(shoot(asked, other).rgba, other_made.rgba);
  EXPECT_EQ(shoot(other, std::nullopt).rgba, other_made.rgba);  // no request: the baked fonts
}

TEST(WindowTest, CloseRequestsCanBeHeldBackAndThenPass) {
  int held = 0;
  int frames_after_allow = -1;
  bool allow = false;
  auto result = run(
      [&](Context&, WindowControl& control) {
        if (control.close_requested() && !allow) {
          control.send({WindowCommand::Kind::CancelClose});
          ++held;
          allow = true;
          control.send({WindowCommand::Kind::Close});  // asks again: this one passes
        }
      },
      [&](TestFrame& frame) {
        if (frame.index == 1) {
          SDL_Event quit{};
          quit.type = SDL_QUIT;
          SDL_PushEvent(&quit);
        }
        if (allow) ++frames_after_allow;
        if (frame.index > 200) frame.exit = true;  // safety net: the test fails below
      });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(held, 1);
  EXPECT_EQ(frames_after_allow, 1);  // closed by the frame after the second request
}

TEST(WindowTest, SoftwareRasterisersAreKnownByTheirRendererName) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer (swrast)", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)", false},
      {"", false},
  };
  for (const auto& [name, software] : cases) EXPECT_EQ(software_rasteriser(name), software) << name;
}

// An application that asks for a repaint every frame (an animation) is held to the idle cap:
// 10 frames per second when the processor rasterises, the full cap on a graphics card.
TEST(WindowTest, AnAnimatingIdleWindowIsHeldToTheIdleCapOnASoftwareRasteriser) {
  std::string renderer;
  double idle_rate = -1;
  int frames = 0;
  auto result = run([](Context& ctx, WindowControl&) { ctx.request_repaint(); },
                    [&](TestFrame& frame) {
                      frame.animate = false;  // only the application's requests bring frames
                      if (const auto* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) renderer = r;
                      idle_rate = frame.idle_frame_rate;
                      frame.exit = ++frames == 3;
                    });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(idle_rate, software_rasteriser(renderer) ? 10.0 : 60.0) << renderer;
}

// Quick taps and clicks from the X server (xdotool, no delay between press and release, nor
// between the taps of a key or chord) while every frame takes 200 ms, as on a loaded machine:
// every one of them reaches the frames, and typed text arrives whole and in order.
TEST(WindowTest, EveryTapAndClickReachesSlowFrames) {
  ASSERT_EQ(std::system("command -v xdotool >/dev/null 2>&1"), 0) << "xdotool is needed";
  struct Counts {
    int tab = 0, enter = 0, ctrl_h = 0, ctrl_q = 0, clicks = 0;
    std::string typed;
  } counts;
  constexpr int kTaps = 20;
  std::thread user;
  std::string text;
  std::atomic<bool> done = false;
  WindowOptions options;
  options.title = "platform-gui-input";
  options.slow_frame_seconds = 0.2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  options.test_hook = [&](TestFrame& frame) {
    frame.animate = false;  // frames come from input only
    if (frame.index == 0) {
      user = std::thread([&] {
        // No delay between a tap's press and release, nor between the taps: the 20 taps of a
        // key or chord reach the X server within a few milliseconds, each release right before
        // the next press of the same key (Ctrl included).
        std::string keys;
        for (const char* k : {"Tab", "Return", "ctrl+h", "ctrl+q"}) {
          keys += " key --delay 0";
          for (int i = 0; i < kTaps; ++i) keys += std::string(" ") + k;
        }
        const std::string window = "$(timeout 30 xdotool search --sync --name '^platform-gui-input$' | head -1)";
        // Points are 1.2 pixels: the button spans 100..200 x 100..160 points.
        std::system(("timeout 60 xdotool mousemove --sync --window " + window + " 180 156" + keys +
                     " click --repeat " + std::to_string(kTaps) + " --delay 1 1 mousemove --window " + window +
                     " 300 36 click 1 type --delay 0 'quick brown fox'").c_str());
        done = true;
      });
    }
    const bool all = counts.tab >= kTaps && counts.enter >= kTaps && counts.ctrl_h >= kTaps &&
                     counts.ctrl_q >= kTaps && counts.clicks >= kTaps && text == "quick brown fox";
    if (all || std::chrono::steady_clock::now() > deadline) frame.exit = true;
    if (done && !all) frame.animate = true;  // keeps the frames coming to the deadline
  };
  auto result = run_event_loop(options, [&](CreationContext& creation) {
    creation.install_fonts({suite_font_faces(), {{"proportional", {"inter", "symbols"}}}, {11.0f}, 1.2f});
    auto app = std::make_unique<DrawApp>();
    app->body = [&](Context&, WindowControl&) {
      const ImGuiIO& io = ImGui::GetIO();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(io.DisplaySize);
      ImGui::Begin("input", nullptr, ImGuiWindowFlags_NoDecoration);
      ImGui::SetCursorScreenPos(ImVec2(100, 20));
      ImGui::SetNextItemWidth(200);
      ImGui::InputText("##text", &text);
      ImGui::SetCursorScreenPos(ImVec2(100, 100));
      if (ImGui::Button("count", ImVec2(100, 60))) ++counts.clicks;
      if (ImGui::IsKeyPressed(SDL_SCANCODE_TAB, false)) ++counts.tab;
      if (ImGui::IsKeyPressed(SDL_SCANCODE_RETURN, false)) ++counts.enter;
      if (io.KeyCtrl && ImGui::IsKeyPressed(SDL_SCANCODE_H, false)) ++counts.ctrl_h;
      if (io.KeyCtrl && ImGui::IsKeyPressed(SDL_SCANCODE_Q, false)) ++counts.ctrl_q;
      ImGui::End();
    };
    return app;
  });
  if (user.joinable()) user.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(counts.tab, kTaps);
  EXPECT_EQ(counts.enter, kTaps);
  EXPECT_EQ(counts.ctrl_h, kTaps);
  EXPECT_EQ(counts.ctrl_q, kTaps);
  EXPECT_EQ(counts.clicks, kTaps);
  EXPECT_EQ(text, "quick brown fox");
}

// With every frame taking 200 ms, the pointer clicks one button, moves over another and leaves
// the window, and frames keep coming without pointer events in between: each frame hovers what
// is under the pointer as its events left it. The window system's own reading lags behind (on
// X11 it still pointed at the clicked button), which hovered a button the pointer had left.
TEST(WindowTest, FramesHoverWhereThePointerEventsLeftIt) {
  ASSERT_EQ(std::system("command -v xdotool >/dev/null 2>&1"), 0) << "xdotool is needed";
  std::thread user;
  std::atomic<bool> done = false;
  int clicks = 0, frames_after_done = 0;
  std::vector<std::string> hovered;  // after the click, one entry per change: "b0".."b2" or "-"
  WindowOptions options;
  options.title = "platform-gui-pointer";
  options.slow_frame_seconds = 0.2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  options.test_hook = [&](TestFrame& frame) {
    if (frame.index == 0) {
      user = std::thread([&] {
        const std::string window = "$(timeout 30 xdotool search --sync --name '^platform-gui-pointer$' | head -1)";
        // Points are 1.2 pixels: the buttons span 20..120, 130..230 and 240..340 x 100..160.
        std::system(("timeout 40 xdotool mousemove --sync --window " + window + " 84 156 click 1 sleep 1" +
                     " mousemove --window " + window + " 350 156 sleep 1 mousemove 5 5 sleep 1").c_str());
        done = true;
      });
    }
    if ((done && ++frames_after_done > 5) || std::chrono::steady_clock::now() > deadline) frame.exit = true;
  };
  auto result = run_event_loop(options, [&](CreationContext& creation) {
    creation.install_fonts({suite_font_faces(), {{"proportional", {"inter", "symbols"}}}, {11.0f}, 1.2f});
    auto app = std::make_unique<DrawApp>();
    app->body = [&](Context&, WindowControl&) {
      const ImGuiIO& io = ImGui::GetIO();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(io.DisplaySize);
      ImGui::Begin("pointer", nullptr, ImGuiWindowFlags_NoDecoration);
      std::string over = "-";
      for (int i = 0; i < 3; ++i) {
        ImGui::SetCursorScreenPos(ImVec2(20 + 110.0f * i, 100));
        if (ImGui::Button(("b" + std::to_string(i)).c_str(), ImVec2(100, 60))) ++clicks;
        if (ImGui::IsItemHovered()) over = "b" + std::to_string(i);
      }
      ImGui::End();
      if (clicks > 0 && (hovered.empty() || hovered.back() != over)) hovered.push_back(over);
    };
    return app;
  });
  if (user.joinable()) user.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(hovered, (std::vector<std::string>{"b0", "b2", "-"}));
}

// A hidden window runs as rarely as its application asks (twice a second here), also when
// input was still queued for the frames when it went: a quick tap just before hiding used to
// keep it waking at the full frame cap.
TEST(WindowTest, HiddenWindowWithQueuedInputWakesOnlyWhenAsked) {
  struct HidingApp : Application {
    void logic(Context& ctx, WindowControl& control) override {
      if (control.occluded() || control.minimized()) ctx.request_repaint_after(0.5);
      else ctx.request_repaint();
    }
    void update(Context&, WindowControl&) override {}
  };
  WindowOptions options;
  options.title = "platform-gui-hidden";
  options.max_frame_rate = options.software_idle_frame_rate = 60;
  int passes_hidden = 0;
  std::chrono::steady_clock::time_point hidden_at;
  options.test_hook = [&](TestFrame& frame) {
    frame.animate = false;
    if (frame.index == 2) {
      // A tap the queue hands to two frames, then the window goes.
      for (const Uint32 type : {SDL_KEYDOWN, SDL_KEYUP}) {
        SDL_Event e{};
        e.type = type;
        e.key.keysym.scancode = SDL_SCANCODE_A;
        e.key.keysym.sym = SDLK_a;
        SDL_PushEvent(&e);
      }
      SDL_HideWindow(SDL_GL_GetCurrentWindow());
      hidden_at = std::chrono::steady_clock::now();
    }
    if (frame.index > 2) {
      ++passes_hidden;
      if (std::chrono::steady_clock::now() - hidden_at > std::chrono::seconds(2)) frame.exit = true;
    }
  };
  auto result = run_event_loop(options, [](CreationContext&) { return std::make_unique<HidingApp>(); });
  ASSERT_TRUE(result) << result.error();
  // Two seconds at two a second, plus the pass that took the queued tap; 60 a second before.
  EXPECT_GE(passes_hidden, 2);
  EXPECT_LE(passes_hidden, 8);
}

TEST(WindowTest, NoDisplayIsAnErrorNotAnInvisibleWindow) {
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  const char* driver = std::getenv("SDL_VIDEODRIVER");
  const std::string saved_driver = driver ? driver : "";
  unsetenv("DISPLAY");
  unsetenv("SDL_VIDEODRIVER");
  unsetenv("WAYLAND_DISPLAY");
  bool created = false;
  WindowOptions options;
  auto result = run_event_loop(options, [&](CreationContext&) -> std::unique_ptr<Application> {
    created = true;
    return nullptr;
  });
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  if (driver) setenv("SDL_VIDEODRIVER", saved_driver.c_str(), 1);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("DISPLAY is not set"), std::string::npos) << result.error();
  EXPECT_FALSE(created);
}

}  // namespace
}  // namespace platform::gui
