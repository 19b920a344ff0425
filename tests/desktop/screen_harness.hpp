#pragma once
// A bare toolkit context with the emulator's real fonts and theme, for drawing one screen per
// frame and feeding it the pointer and the keyboard as a user would. No window, no renderer.

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <memory>
#include <string_view>

#include "desktop/theme.hpp"
#include "platform/gui/context.hpp"
#include "platform/gui/fonts.hpp"

namespace desktop_test {

class ScreenHarness {
 public:
  explicit ScreenHarness(ImVec2 size = {800, 600}) {
    // Every harness of the process shares one font atlas: building it takes a while.
    static ImFontAtlas atlas;
    static const std::shared_ptr<platform::gui::FontSet> fonts = [] {
      auto set = std::make_shared<platform::gui::FontSet>(atlas, desktop::theme::font_request());
      unsigned char* pixels = nullptr;
      int w = 0, h = 0;
      atlas.GetTexDataAsRGBA32(&pixels, &w, &h);
      return set;
    }();
    fonts_ = fonts;
    imgui_ = ImGui::CreateContext(&atlas);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = size;
    for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;  // key codes are the toolkit's own
    desktop::theme::apply_style();
    context_ = std::make_unique<platform::gui::Context>(fonts_);
  }
  ~ScreenHarness() { ImGui::DestroyContext(imgui_); }
  ScreenHarness(const ScreenHarness&) = delete;
  ScreenHarness& operator=(const ScreenHarness&) = delete;

  const platform::gui::Context& ctx() const { return *context_; }

  // One frame with the body font, as the application draws.
  void frame(const std::function<void()>& draw) {
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    ImGui::PushFont(fonts_->font(desktop::theme::kBody.family, desktop::theme::kBody.size));
    draw();
    ImGui::PopFont();
    ImGui::Render();
  }
  // Hover, press and release at a point, one frame each.
  void click(ImVec2 at, const std::function<void()>& draw, int button = 0) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frame(draw);
    io.MouseDown[button] = true;
    frame(draw);
    io.MouseDown[button] = false;
    frame(draw);
  }
  void hover(ImVec2 at, const std::function<void()>& draw) {
    ImGui::GetIO().MousePos = at;
    frame(draw);
    frame(draw);
  }
  void press(ImGuiKey key, const std::function<void()>& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[io.KeyMap[key]] = true;
    frame(draw);
    io.KeysDown[io.KeyMap[key]] = false;
    frame(draw);
  }
  void type(std::string_view text, const std::function<void()>& draw) {
    ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
    frame(draw);
  }
  // The window whose name contains `part` (child windows carry their parent's name).
  static ImGuiWindow* window_named(std::string_view part) {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
      if ((w->Active || w->WasActive) && std::string_view(w->Name).find(part) != std::string_view::npos) return w;
    return nullptr;
  }
  // The top-most open pop-up's window, or null.
  static ImGuiWindow* open_popup() {
    auto& stack = ImGui::GetCurrentContext()->OpenPopupStack;
    return stack.empty() ? nullptr : stack.back().Window;
  }

 private:
  ImGuiContext* imgui_ = nullptr;
  std::shared_ptr<platform::gui::FontSet> fonts_;
  std::unique_ptr<platform::gui::Context> context_;
};

}  // namespace desktop_test
