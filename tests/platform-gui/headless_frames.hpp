#pragma once
// A window's application driven without a display: a bare toolkit context with the suite's
// real fonts, a window control that records commands, and frames run by hand with the pointer
// and keys set directly. The 480 × 306 point window of the suite's fixed windows.

#include "platform/gui/context.hpp"
#include "platform/gui/fonts.hpp"
#include "platform/gui/window.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gui_test {

struct RecordingWindow final : platform::gui::WindowControl {
  bool close = false, minimized_flag = false, occluded_flag = false, maximized_flag = false, wayland = false;
  ImVec2 size{480, 306};
  std::vector<platform::gui::WindowCommand> sent;

  bool close_requested() const override { return close; }
  bool minimized() const override { return minimized_flag; }
  bool occluded() const override { return occluded_flag; }
  bool maximized() const override { return maximized_flag; }
  ImVec2 content_size() const override { return size; }
  bool wayland_display() const override { return wayland; }
  void send(platform::gui::WindowCommand c) override { sent.push_back(c); }
  std::size_t count(platform::gui::WindowCommand::Kind kind) const {
    return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [&](auto& c) { return c.kind == kind; }));
  }
  // The first command of this kind, if one was sent.
  std::optional<platform::gui::WindowCommand> first(platform::gui::WindowCommand::Kind kind) const {
    auto it = std::find_if(sent.begin(), sent.end(), [&](auto& c) { return c.kind == kind; });
    if (it == sent.end()) return std::nullopt;
    return *it;
  }
};

class HeadlessFrames {
 public:
  HeadlessFrames() {
    imgui_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(480, 306);
    io.KeyMap[ImGuiKey_Enter] = 40;  // as the SDL backend maps it (scancode)
    io.KeyMap[ImGuiKey_Tab] = 43;
    io.KeyMap[ImGuiKey_Space] = 44;
  }
  ~HeadlessFrames() { ImGui::DestroyContext(imgui_); }
  HeadlessFrames(const HeadlessFrames&) = delete;
  HeadlessFrames& operator=(const HeadlessFrames&) = delete;

  // What the application's constructor gets; call ready() after constructing it.
  platform::gui::CreationContext creation(bool wayland = false) {
    platform::gui::CreationContext creation;
    creation.wayland_display = wayland;
    window.wayland = wayland;
    creation.install_fonts = [this](const platform::gui::FontRequest& request) {
      fonts_ = std::make_shared<platform::gui::FontSet>(*ImGui::GetIO().Fonts, request);
    };
    return creation;
  }
  void ready() {
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    context_ = std::make_unique<platform::gui::Context>(fonts_);
  }

  void frame(platform::gui::Application& app) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    app.logic(*context_, window);
    app.update(*context_, window);
    ImGui::Render();
    window.close = false;
    last_repaint = context_->take_repaint_request();
    content_changed = context_->take_content_changed();
  }
  void click(platform::gui::Application& app, ImVec2 at) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frame(app);
    io.MouseDown[0] = true;
    frame(app);
    io.MouseDown[0] = false;
    frame(app);
  }
  void key(platform::gui::Application& app, int index) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[index] = true;
    frame(app);
    io.KeysDown[index] = false;
    frame(app);
  }
  void type(platform::gui::Application& app, const std::string& text) {
    ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
    frame(app);
  }
  // The centre of the item `label` inside the toolkit window `window_name`, found by moving
  // the pointer over the window and asking what it hovers.
  std::optional<ImVec2> find(platform::gui::Application& app, const std::string& window_name, const std::string& label) {
    ImGuiWindow* w = ImGui::FindWindowByName(window_name.c_str());
    if (!w) return std::nullopt;
    const ImGuiID id = w->GetID(label.c_str());
    const ImVec2 size = ImGui::GetIO().DisplaySize;  // the 96-point margins hold no item
    for (float y = 2; y < size.y; y += 4) {
      for (float x = 96; x < size.x - 96; x += 8) {
        ImGui::GetIO().MousePos = ImVec2(x, y);
        frame(app);
        if (ImGui::GetCurrentContext()->HoveredId == id) return ImVec2(x, y);
      }
    }
    return std::nullopt;
  }

  // The horizontal extent (least and greatest x) of what the toolkit window `window_name` drew
  // in the last frame with the font atlas (text and textured lines), or nullopt when it drew
  // none or is not there.
  static std::optional<std::pair<float, float>> textured_extent(const std::string& window_name) {
    const ImGuiWindow* w = ImGui::FindWindowByName(window_name.c_str());
    if (!w || !w->DrawList) return std::nullopt;
    const ImVec2 white = ImGui::GetDrawListSharedData()->TexUvWhitePixel;
    std::optional<std::pair<float, float>> extent;
    for (const ImDrawVert& v : w->DrawList->VtxBuffer) {
      if (v.uv.x == white.x && v.uv.y == white.y) continue;
      if (!extent) extent.emplace(v.pos.x, v.pos.x);
      extent->first = std::min(extent->first, v.pos.x);
      extent->second = std::max(extent->second, v.pos.x);
    }
    return extent;
  }

  RecordingWindow window;
  std::optional<double> last_repaint;
  bool content_changed = false;  // the last frame asked for a content repaint

 private:
  ImGuiContext* imgui_ = nullptr;
  std::shared_ptr<platform::gui::FontSet> fonts_;
  std::unique_ptr<platform::gui::Context> context_;
};

}  // namespace gui_test
