// The backdrop's kept picture under a real GL context (Xvfb, Mesa): drawn anew only for a new
// step of its clock, a new rectangle or a new size, and laid as the same picture as the
// backdrop drawn straight through the toolkit's background list at that step.
#include "desktop/backdrop_layer.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gl_test_canvas.hpp"
#include "gl_test_context.hpp"
#include "platform/gui/renderer.hpp"
#include "private_x_server.hpp"

const auto* const kPrivateX = ::testing::AddGlobalTestEnvironment(new gui_test::PrivateXEnvironment);

namespace desktop {
namespace {

constexpr int kW = 320, kH = 200;

// What the layer holds outside its rectangle.
constexpr std::array<float, 4> kClear = {0, 0, 0, 0};

int largest_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  int most = 0;
  for (std::size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(a[i] - b[i]));
  return most;
}

TEST(BackdropLayer, DrawnAnewOnlyForANewStepRectangleOrSizeAndLaysTheStraightPicture) {
  platform::gui::GlContext context(kW, kH);
  ASSERT_TRUE(context.ready()) << SDL_GetError();
  auto renderer = platform::gui::PremultipliedRenderer::create(ImGui::GetIO());
  ASSERT_TRUE(renderer) << renderer.error();
  const Rect whole{{0, 0}, {kW, kH}}, inset{{10, 10}, {kW - 10, kH - 10}};

  // The backdrop at time `t` as the screens drew it before it had a layer.
  const gui_test::GlCanvas straight(kW, kH);
  const auto drawn_straight = [&](Rect rect, double t) {
    ImGui::NewFrame();
    paint_backdrop(ImGui::GetBackgroundDrawList(), rect, static_cast<float>(t));
    ImGui::Render();
    straight.begin(kClear);
    renderer->render(ImGui::GetDrawData(), kW, kH);
    return straight.pixels();
  };

  struct Frame {
    const char* what;
    Rect rect;
    double t;
    int width;
    bool redraws;
  };
  const Frame frames[] = {
      {"the first", whole, 0.0, kW, true},
      {"later in the same step", whole, 0.05, kW, false},
      {"the step's last moment", whole, 1 / kBackdropFrameRate - 1e-6, kW, false},
      {"the next step", whole, 1 / kBackdropFrameRate, kW, true},
      {"several steps on", whole, 37.31, kW, true},
      {"the same again", whole, 37.32, kW, false},
      {"another rectangle", inset, 37.32, kW, true},
      {"another size", inset, 37.32, kW - 1, true},
  };
  BackdropLayer layer;
  const gui_test::GlCanvas canvas(kW, kH);
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.what);
    ImGui::NewFrame();  // the toolkit's frame whose Render precedes the paint, as in the window
    ImGui::Render();
    canvas.begin(kClear);
    layer.paint({f.width, kH, 0, &*renderer}, f.rect, f.t);
    EXPECT_EQ(layer.redrawn(), f.redraws);
    if (f.width != kW) continue;
    // Soft shapes only, drawn once upside down: at most a level of rounding apart.
    EXPECT_LE(largest_difference(canvas.pixels(), drawn_straight(f.rect, backdrop_step_time(f.t))), 1);
  }
  EXPECT_NEAR(backdrop_next_step_in(37.31), 0.09, 1e-9);
}

}  // namespace
}  // namespace desktop
