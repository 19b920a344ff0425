// The kept UI layer under a real GL context (Xvfb, Mesa): a frame that changes a few vertices
// redraws only their rectangle, and the picture is the same, pixel for pixel, as drawing that
// frame's UI whole; an unchanged frame draws nothing.
#include "platform/gui/layer_target.hpp"
#include "platform/gui/renderer.hpp"
#include "platform/gui/ui_layer.hpp"
#include "platform/gui/ui_scroll.hpp"

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "gl_test_canvas.hpp"
#include "gl_test_context.hpp"
#include "private_x_server.hpp"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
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
std::vector<std::uint32_t> over_background(const std::function<void()>& draw, int width = kW, int height = kH) {
  const gui_test::GlCanvas canvas(width, height);
  canvas.begin({0.3f, 0.5f, 0.7f, 1.0f});
  draw();
  return canvas.words();
}

// The layer laid over the background.
std::vector<std::uint32_t> composited(UiLayer& layer, int width = kW, int height = kH) {
  return over_background([&] { layer.composite(width, height); }, width, height);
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

// A background kept as a layer of its own (the emulator's backdrop) and the UI laid over it in
// one pass make the same pixels as the two passes: the background laid, then the UI blended
// over it. Gradients under and over meet most pairs of a colour level and a coverage, where a
// rounding other than the blend's shows; the one pass writes every pixel, whatever the
// framebuffer held.
TEST(UiLayerTest, LaidOverABackgroundPictureInOnePassAsInTwo) {
  GlContext context(kW, kH);
  ASSERT_TRUE(context.ready()) << SDL_GetError();
  auto renderer = PremultipliedRenderer::create(ImGui::GetIO());
  ASSERT_TRUE(renderer) << renderer.error();
  const auto gradient = [](ImU32 top_left, ImU32 top_right, ImU32 bottom_right, ImU32 bottom_left) {
    ImGui::NewFrame();
    ImGui::GetBackgroundDrawList()->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(kW, kH), top_left, top_right,
                                                            bottom_right, bottom_left);
    ImGui::Render();
    return ImGui::GetDrawData();
  };
  LayerTarget background(0);
  ASSERT_TRUE(background.resize(kW, kH));
  const PixelRect whole{0, 0, kW, kH};
  background.begin_drawing(whole);
  renderer->render(gradient(IM_COL32(255, 0, 40, 255), IM_COL32(0, 255, 255, 255), IM_COL32(0, 30, 0, 255),
                            IM_COL32(255, 255, 120, 255)),
                   kW, kH, true);
  background.end_drawing(whole);
  const std::function<const ImDrawData*()> uis[] = {
      [] { return ui_at(2); },
      [&] {
        return gradient(IM_COL32(255, 255, 255, 0), IM_COL32(0, 90, 255, 255), IM_COL32(255, 0, 0, 40),
                        IM_COL32(0, 0, 0, 255));
      },
  };
  for (const int samples : {4, 0}) {
    for (std::size_t u = 0; u < std::size(uis); ++u) {
      SCOPED_TRACE(testing::Message() << samples << " samples, UI " << u);
      UiLayer kept(samples);
      ASSERT_TRUE(kept.update(*renderer, uis[u](), kW, kH));
      const auto two_passes = over_background([&] {
        background.composite(kW, kH, false);
        kept.composite(kW, kH);
      });
      const gui_test::GlCanvas canvas(kW, kH);
      canvas.begin({1.0f, 0.0f, 1.0f, 0.5f});
      kept.composite(kW, kH, &background);
      const auto one_pass = canvas.words();
      std::size_t differing = 0;
      for (std::size_t i = 0; i < one_pass.size(); ++i) differing += one_pass[i] != two_passes[i];
      EXPECT_EQ(differing, 0u);
    }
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


// A list of cards in a child window that scrolls, between two rails that stay, under a shade
// laid over its top edge (as a header's shadow falls on it). Each call runs the frame that asks for the scroll and the
// frame that shows it, and returns the latter's draw data; `watch` sees both.
constexpr int kListW = 480, kListH = 360;
const ImDrawData* list_scrolled_to(float scroll, ScrollWatch& watch, std::optional<Scrolled>& scrolled) {
  ImGui::GetIO().DisplaySize = ImVec2(kListW, kListH);
  for (int frame = 0; frame < 2; ++frame) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(kListW, kListH));
    ImGui::Begin("##panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
    ImGui::TextUnformatted("Header");
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(0, 30), ImVec2(24, kListH), IM_COL32(200, 80, 40, 255));
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(kListW - 24, 30), ImVec2(kListW, kListH), IM_COL32(40, 160, 80, 200));
    ImGui::SetCursorPos(ImVec2(32, 30));
    ImGui::BeginChild("##list", ImVec2(kListW - 64, kListH - 30), false, ImGuiWindowFlags_NoBackground);
    if (frame == 0) ImGui::SetScrollY(scroll);
    ImDrawList* list = ImGui::GetWindowDrawList();
    for (int card = 0; card < 40; ++card) {
      const ImVec2 at(ImGui::GetCursorScreenPos().x + 12.0f + 200.0f * static_cast<float>(card % 2),
                      ImGui::GetCursorScreenPos().y);
      if (ImGui::IsRectVisible(at, ImVec2(at.x + 180, at.y + 44))) {
        list->AddRectFilled(at, ImVec2(at.x + 180, at.y + 44), IM_COL32(255, 255, 255, 150), 9);
        list->AddCircleFilled(ImVec2(at.x + 22, at.y + 22), 13.3f, IM_COL32(40 * (card % 6), 120, 230, 255), 28);
        list->AddLine(ImVec2(at.x + 44, at.y + 36), ImVec2(at.x + 170, at.y + 31.6f), IM_COL32(20, 20, 40, 200), 1.5f);
      }
      ImGui::SetCursorScreenPos(ImVec2(at.x + 44, at.y + 6));
      ImGui::Text("Card %d", card);
      ImGui::SetCursorScreenPos(ImVec2(at.x - 12.0f - 200.0f * static_cast<float>(card % 2), at.y + (card % 2) * 52.0f));
    }
    ImGui::Dummy(ImVec2(0, 0));
    ImGui::EndChild();
    ImGui::End();
    ImGui::GetForegroundDrawList()->AddRectFilledMultiColor(ImVec2(0, 26), ImVec2(kListW, 50), IM_COL32(40, 60, 90, 120),
                                                            IM_COL32(40, 60, 90, 120), IM_COL32(40, 60, 90, 0),
                                                            IM_COL32(40, 60, 90, 0));
    ImGui::Render();
    scrolled = watch.take(*ImGui::GetDrawData(), kListW, kListH);
  }
  return ImGui::GetDrawData();
}

// A list that scrolls by whole pixels moves the kept picture and draws only what the move did
// not bring. The picture is the one drawn whole but for the rasteriser's rounding of colours
// across a moved triangle (a level here and there).
TEST(UiLayerTest, AScrolledListMovesThePictureAndDrawsTheRest) {
  GlContext context(kListW, kListH);
  ASSERT_TRUE(context.ready()) << SDL_GetError();
  auto renderer = PremultipliedRenderer::create(ImGui::GetIO());
  ASSERT_TRUE(renderer) << renderer.error();
  for (const int samples : {4, 0}) {
    SCOPED_TRACE(samples);
    ScrollWatch watch;
    std::optional<Scrolled> scrolled;
    UiLayer kept(samples);
    ASSERT_TRUE(kept.update(*renderer, list_scrolled_to(0, watch, scrolled), kListW, kListH));
    for (const float scroll : {20.0f, 45.0f, 31.0f, 97.0f, 96.0f, 160.0f}) {
      SCOPED_TRACE(scroll);
      const ImDrawData* data = list_scrolled_to(scroll, watch, scrolled);
      ASSERT_TRUE(scrolled);
      ASSERT_TRUE(kept.update(*renderer, data, kListW, kListH, {}, &*scrolled));
      EXPECT_FALSE(kept.last_moved().empty());
      UiLayer whole(samples);
      ASSERT_TRUE(whole.update(*renderer, data, kListW, kListH));
      const auto moved = composited(kept, kListW, kListH), drawn = composited(whole, kListW, kListH);
      int differing = 0, worst = 0;
      for (std::size_t i = 0; i < moved.size(); ++i) {
        differing += moved[i] != drawn[i];
        for (int c = 0; c < 32; c += 8)
          worst = std::max(worst, std::abs(static_cast<int>((moved[i] >> c) & 255) - static_cast<int>((drawn[i] >> c) & 255)));
      }
      EXPECT_LE(worst, 2);
      EXPECT_LT(differing, kListW * kListH / 100);
    }
    // The next frame without a scroll draws nothing.
    ASSERT_TRUE(kept.update(*renderer, list_scrolled_to(160, watch, scrolled), kListW, kListH));
    EXPECT_FALSE(scrolled);
    EXPECT_FALSE(kept.redrawn());
  }
}

}  // namespace
}  // namespace platform::gui
