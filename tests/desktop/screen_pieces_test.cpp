// Screen pieces over a bare toolkit context: the toast area exists only with toasts and keeps
// its stack 16 points inside the bottom-right corner; the version list draws one row per
// version (the recommended first) and nothing for a character without versions.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <memory>

#include "desktop/catalogue.hpp"
#include "desktop/screens.hpp"
#include "desktop/theme.hpp"

namespace {

using namespace desktop;

class Bare : public testing::Test {
 protected:
  Bare() {
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 500);
    fonts_ = std::make_shared<platform::gui::FontSet>(*io.Fonts, theme::font_request());
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    context_ = std::make_unique<platform::gui::Context>(fonts_);
    theme::apply_style();
  }
  ~Bare() override { ImGui::DestroyContext(ctx_); }
  template <class Draw>
  void frame(Draw draw) {
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    draw();
    ImGui::Render();
  }
  ImGuiContext* ctx_;
  std::shared_ptr<platform::gui::FontSet> fonts_;
  std::unique_ptr<platform::gui::Context> context_;
};

TEST_F(Bare, ToastAreaOnlyWithToastsAnchoredBottomRight) {
  std::vector<StatusToast> toasts;
  frame([&] { draw_toasts(*context_, toasts); });
  EXPECT_EQ(ImGui::FindWindowByName("##toasts"), nullptr);
  const auto now = std::chrono::steady_clock::now();
  toasts = {{"Saved", now, false}, {"Could not update the save: disk full", now, true}, {"third", now, true}};
  for (int i = 0; i < 3; ++i) frame([&] { draw_toasts(*context_, toasts); });  // auto-size settles
  const ImGuiWindow* area = ImGui::FindWindowByName("##toasts");
  ASSERT_NE(area, nullptr);
  EXPECT_TRUE(area->Active);
  EXPECT_NEAR(area->Pos.x + area->Size.x, 800 - 16, 1.0);
  EXPECT_NEAR(area->Pos.y + area->Size.y, 500 - 16, 1.0);
  EXPECT_GT(area->Size.y, 3 * 30.0f) << "three frames stacked";
  toasts.clear();
  frame([&] { draw_toasts(*context_, toasts); });
  EXPECT_FALSE(ImGui::FindWindowByName("##toasts")->Active) << "no area in a frame without toasts";
}

TEST_F(Bare, VersionListRowsAndChoice) {
  auto rows_of = [&](std::string_view character, std::string& choice) {
    int before = 0, after = 0;
    frame([&] {
      ImGui::Begin("versions");
      before = ImGui::GetCurrentWindow()->DC.CursorPos.y;
      firmware_version_list_ui(character, choice);
      after = ImGui::GetCurrentWindow()->DC.CursorPos.y;
      ImGui::End();
    });
    return after - before;
  };
  std::string choice = "2.00.04";
  const int brae = rows_of("Brae", choice);
  const int thumble = rows_of("Thumble", choice);
  EXPECT_GT(brae, thumble);
  EXPECT_GT(thumble, 0);
  EXPECT_EQ(rows_of("Quenby", choice), 0) << "no placeholder row";
  EXPECT_EQ(choice, "2.00.04");
}

}  // namespace
