// The kept UI layer under a real GL context (Xvfb, Mesa): a frame that changes a few vertices
// redraws only their rectangle, and the picture is the same, pixel for pixel, as drawing that
// frame's UI whole; an unchanged frame draws nothing.
#include "platform/gui/renderer.hpp"
#include "platform/gui/ui_layer.hpp"

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "gl_test_canvas.hpp"
#include "gl_test_context.hpp"
#include "private_x_server.hpp"

#include <cstdint>
#include <functional>
#include <vector>

const auto* const kPrivateX = ::testing::AddGlobalTestEnvironment(new gui_test::PrivateXEnvironment);

namespace platform::gui {
namespace {

constexpr int kW = 240, kH = 160;

// The UI at step `s`: still shapes with soft edges and text, a square whose colour changes
// and a disc that moves with the step.
const ImDrawData* ui_at(int s) {
  ImGui::NewFrame();
  ImDrawList* list = ImGui::GetBackgroundDrawList();
  list->AddRectFilled(ImVec2(8, 8), ImVec2(232, 152), IM_COL32(255, 255, 255, 120), 14);
  list->AddCircleFilled(ImVec2(60, 60), 30, IM_COL32(230, 60, 60, 255), 40);
  list->AddText(ImVec2(110, 30), IM_COL32(20, 20, 40, 255), "Layer text");
  list->AddRectFilled(ImVec2(180, 110), ImVec2(210, 140), IM_COL32(40, 120, 250, 60 + 40 * s), 6);
  list->AddCircleFilled(ImVec2(40.0f + 3.3f * s, 125), 9.5f, IM_COL32(20, 160, 90, 200), 24);
  ImGui::Render();
  return ImGui::GetDrawData();
}

// What `draw` lays over an opaque background in a framebuffer of our own, read back.
std::vector<std::uint32_t> over_background(const std::function<void()>& draw) {
  const gui_test::GlCanvas canvas(kW, kH);
  canvas.begin({0.3f, 0.5f, 0.7f, 1.0f});
  draw();
  return canvas.words();
}

// The layer laid over the background.
std::vector<std::uint32_t> composited(UiLayer& layer) {
  return over_background([&] { layer.composite(kW, kH); });
}

// The UI drawn straight over the same background, as a window without the layer draws it.
std::vector<std::uint32_t> drawn_straight(const PremultipliedRenderer& renderer, const ImDrawData* data) {
  return over_background([&] { renderer.render(data, kW, kH); });
}

// Clip rectangles between pixels (a list scrolled by a fraction, a zoomed window) keep the same
// rows and columns in the layer as in the window: a line half under the clip's edge shows in
// both or in neither.
TEST(UiLayerTest, FractionalClipRectanglesKeepTheWindowsRows) {
  GlContext context(kW, kH);
  ASSERT_TRUE(context.ready()) << SDL_GetError();
  auto renderer = PremultipliedRenderer::create(ImGui::GetIO());
  ASSERT_TRUE(renderer) << renderer.error();
  const struct {
    ImVec2 min, max;
  } clips[] = {{{10.6f, 40.6f}, {200.3f, 70.3f}}, {{20.2f, 12.5f}, {90.7f, 99.5f}}, {{5.9f, 101.1f}, {230.1f, 140.8f}}};
  const auto ui = [&] {
    ImGui::NewFrame();
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    for (const auto& clip : clips) {
      list->PushClipRect(clip.min, clip.max);
      list->AddRectFilled(ImVec2(0, 0), ImVec2(kW, kH), IM_COL32(250, 240, 20, 255));
      list->PopClipRect();
    }
    ImGui::Render();
    return ImGui::GetDrawData();
  };
  UiLayer kept(0);
  ASSERT_TRUE(kept.update(*renderer, ui(), kW, kH));
  EXPECT_TRUE(composited(kept) == drawn_straight(*renderer, ui()));
}

TEST(UiLayerTest, AChangeRedrawsItsRectangleAndThePictureIsTheWholeRedraws) {
  GlContext context(kW, kH);
  ASSERT_TRUE(context.ready()) << SDL_GetError();
  auto renderer = PremultipliedRenderer::create(ImGui::GetIO());
  ASSERT_TRUE(renderer) << renderer.error();
  for (const int samples : {4, 0}) {
    SCOPED_TRACE(samples);
    UiLayer kept(samples);
    ASSERT_TRUE(kept.update(*renderer, ui_at(0), kW, kH));
    EXPECT_TRUE(kept.redrawn());
    EXPECT_EQ(kept.last_area(), (PixelRect{0, 0, kW, kH}));
    for (int s = 1; s <= 3; ++s) {
      ASSERT_TRUE(kept.update(*renderer, ui_at(s), kW, kH));
      EXPECT_TRUE(kept.redrawn());
      const PixelRect area = kept.last_area();
      EXPECT_LT((area.x1 - area.x0) * (area.y1 - area.y0), kW * kH / 3);  // the square and the disc's path
      UiLayer whole(samples);
      ASSERT_TRUE(whole.update(*renderer, ui_at(s), kW, kH));
      EXPECT_TRUE(composited(kept) == composited(whole)) << "step " << s;
    }
    ASSERT_TRUE(kept.update(*renderer, ui_at(3), kW, kH));
    EXPECT_FALSE(kept.redrawn());
  }
}

// A picture streamed into a texture under the same id (the emulator's LCD) reaches the layer
// once the texture is named as changed, though the draw data stays the same.
TEST(UiLayerTest, ANamedTextureRedrawsWhatIsDrawnWithIt) {
  GlContext context(kW, kH);
  ASSERT_TRUE(context.ready()) << SDL_GetError();
  auto renderer = PremultipliedRenderer::create(ImGui::GetIO());
  ASSERT_TRUE(renderer) << renderer.error();
  const std::vector<std::uint32_t> red(16 * 16, 0xFF0000FFu), green(16 * 16, 0xFF00FF00u);
  const GLuint texture = create_texture(GL_NEAREST, GL_RGBA8, 16, 16, GL_RGBA, red.data());
  const auto id = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture));
  const auto ui = [&] {
    ImGui::NewFrame();
    ImGui::GetBackgroundDrawList()->AddImage(id, ImVec2(20, 20), ImVec2(100, 100));
    ImGui::Render();
    return ImGui::GetDrawData();
  };
  {
    UiLayer kept(4), whole(4);
    ASSERT_TRUE(kept.update(*renderer, ui(), kW, kH));
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE, green.data());
    ASSERT_TRUE(kept.update(*renderer, ui(), kW, kH));
    EXPECT_FALSE(kept.redrawn()) << "not named: the layer cannot know";
    const ImTextureID changed[] = {id};
    ASSERT_TRUE(kept.update(*renderer, ui(), kW, kH, changed));
    EXPECT_TRUE(kept.redrawn());
    EXPECT_EQ(kept.last_area(), (PixelRect{18, 18, 102, 102}));
    ASSERT_TRUE(whole.update(*renderer, ui(), kW, kH));
    const auto pixels = composited(kept);
    EXPECT_TRUE(pixels == composited(whole));
    EXPECT_EQ(pixels[(kH - 60) * kW + 60], 0xFF00FF00u);  // green, read bottom row first
  }
  glDeleteTextures(1, &texture);
}

}  // namespace
}  // namespace platform::gui
